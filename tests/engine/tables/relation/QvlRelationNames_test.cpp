// File and index names by table level, index kinds by name and the
// id-key column's name.
#include <gtest/gtest.h>

#include "TestRelation.h"
#include "engine/storage/types/QvlData.h"
#include "platform/rtl/Exception.h"

namespace engine::relation_test {
namespace {

// The using declarations take over the base constructors and make the reverse lookup of system
// index names callable from the tests.
class TNamingRelation : public TTestRelation {
 public:
  using TTestRelation::TTestRelation;
  using TQvlRelation::GetSysIndexNoFromName;
};

TEST(QvlRelationNames, StandardTableNames) {
  // The folder and a known table extension are removed, with either kind of slash as separator. An
  // extension that is not a table's, such as .bak, stays part of the name.
  EXPECT_EQ(TQvlRelation::CalcStdTableName(u"C:\\db\\Orders.qvlt"), u"Orders");
  EXPECT_EQ(TQvlRelation::CalcStdTableName(u"/db/Orders.qvlt"), u"Orders");
  EXPECT_EQ(TQvlRelation::CalcStdTableName(u"Orders.DAT"), u"Orders");
  EXPECT_EQ(TQvlRelation::CalcStdTableName(u"Orders.bak"), u"Orders.bak");
  EXPECT_EQ(TQvlRelation::CalcStdTableName(u"Orders"), u"Orders");
  // A dot in a folder's name is no extension; mixed separators.
  EXPECT_EQ(TQvlRelation::CalcStdTableName(u"/db.v2/Orders"), u"Orders");
  // The last separator of either kind ends the folder, and the extension is compared without
  // regard to case.
  EXPECT_EQ(TQvlRelation::CalcStdTableName(u"C:\\db/x\\Orders.QvlT"), u"Orders");
  EXPECT_EQ(TQvlRelation::CalcStdTableName(u"Orders."), u"Orders.");
  EXPECT_EQ(TQvlRelation::CalcStdTableName(u".qvlt"), u"");
  EXPECT_EQ(TQvlRelation::CalcStdTableName(u"db/"), u"");
  // Only the last dot starts the extension.
  EXPECT_EQ(TQvlRelation::CalcStdTableName(u"/db/Orders.dat.qvlt"), u"Orders.dat");
  EXPECT_EQ(TQvlRelation::CalcStdTableName(u"Orders.qvlt.bak"), u"Orders.qvlt.bak");
}

// "_XXX" is a column name only as the record id that keys a level-6
// table's records: first, of type RecordId, from level 6 on.
TEST(QvlRelationNames, TheIdKeyColumn) {
  struct TCase {
    const char16_t* Name;
    int16_t Type;
    int32_t ColumnNo;
    int16_t Level;
    bool Expected;
  };
  // The first two rows match, which shows that case is ignored. Each later row departs from them
  // in a single point: level, column number, type or spelling. A failure therefore names the
  // condition that broke.
  const TCase cases[] = {
      {u"_XXX", kQvlTypeRecordId, 1, 6, true},   {u"_xxx", kQvlTypeRecordId, 1, 6, true},
      {u"_XXX", kQvlTypeRecordId, 1, 5, false},  {u"_XXX", kQvlTypeRecordId, 2, 6, false},
      {u"_XXX", kQvlTypeLongInt, 1, 6, false},   {u"_XX", kQvlTypeRecordId, 1, 6, false},
      {u"XXX", kQvlTypeRecordId, 1, 6, false},   {u"_XXXX", kQvlTypeRecordId, 1, 6, false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(TQvlRelation::IsIdKeyColumn(c.Name, c.Type, c.ColumnNo, c.Level), c.Expected)
        << platform::rtl::StringToUtf8(c.Name) << " type " << c.Type << " column " << c.ColumnNo << " level "
        << c.Level;
  }
}

TEST(QvlRelationNames, CompanionFilesByLevel) {
  using K = TQvlTableFileKind;
  struct TCase {
    K Kind;
    bool LinkTable;
    const char16_t* Level6;
    const char16_t* Level5;
    const char16_t* Level1;
  };
  // From level 6 on, a link table uses the same extensions as an ordinary one. Below that, its
  // lock, record-move and undo-log files have their own, for example T.rnt instead of T.net.
  const TCase cases[] = {
      {K::tfkData, false, u"T.qvlt", u"T.dat", u"T.dat"},
      {K::tfkMemo, false, u"T.qvlm", u"T.mmo", u"T.mmo"},
      {K::tfkBlob, false, u"T.qvlb", u"T.blb", u"T.blb"},
      {K::tfkFullText, false, u"T.qvlf", u"T.ift", u"T.ift"},
      {K::tfkLock, false, u"T.qvll", u"T.net", u"T.net"},
      {K::tfkLock, true, u"T.qvll", u"T.rnt", u"T.rnt"},
      {K::tfkRecordMove, false, u"T.qvlv", u"T.mov", u"T.mov"},
      {K::tfkRecordMove, true, u"T.qvlv", u"T.rmv", u"T.rmv"},
      {K::tfkUndoLog, false, u"T.qvlr", u"T.tra", u"T.tra"},
      {K::tfkUndoLog, true, u"T.qvlr", u"T.rtr", u"T.rtr"},
  };
  // Levels 5 and 6 stand on either side of the change of extensions; level 1 confirms that the old
  // names hold further down.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Kind));
    EXPECT_EQ(TQvlRelation::CalcTableFileName(c.Kind, u"T", 6, c.LinkTable), c.Level6);
    EXPECT_EQ(TQvlRelation::CalcTableFileName(c.Kind, u"T", 5, c.LinkTable), c.Level5);
    EXPECT_EQ(TQvlRelation::CalcTableFileName(c.Kind, u"T", 1, c.LinkTable), c.Level1);
  }
}

TEST(QvlRelationNames, IndexLinkAndTemporaryNamesByLevel) {
  TQvlServices services(1);
  struct TCase {
    const char16_t* Table;
    int16_t Level;
    const char16_t* IndexFile;
    const char16_t* RelTable;
    const char16_t* TempIndex;
  };
  // The three names change at different levels. Index files carry the table's name as a prefix
  // from level 4 on and end in .qvli from level 6 on. Link tables change at level 6 only.
  // Temporary indexes are tmp plus three digits from level 4 on, and before that the table's name
  // plus .$ and two digits. At level 3, a table whose name starts with a tilde gets .$$i for its
  // index files.
  const TCase cases[] = {
      {u"Orders", 6, u"Orders!ByDate.qvli", u"Orders!rel_Parts.qvlt", u"tmp007"},
      {u"Orders", 5, u"Orders!ByDate.ind", u"Parts.rel", u"tmp007"},
      {u"Orders", 4, u"Orders!ByDate.ind", u"Parts.rel", u"tmp007"},
      {u"Orders", 3, u"ByDate.ind", u"Parts.rel", u"Orders.$07"},
      {u"~Work", 3, u"ByDate.$$i", u"Parts.rel", u"~Work.$07"},
      {u"Orders", 1, u"ByDate.ind", u"Parts.rel", u"Orders.$07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Level));
    TTestRelation r(services, c.Table, c.Level);
    ASSERT_EQ(r.Open(false), 0);
    EXPECT_EQ(r.CalcIndexFileName(u"ByDate"), c.IndexFile);
    EXPECT_EQ(r.CalcRelTableFileName(u"Parts"), c.RelTable);
    EXPECT_EQ(r.CalcTempIndexName(7), c.TempIndex);
  }
  TTestRelation old(services, u"Orders", 3);
  // At level 3 a name that already has an extension is kept, so .ind is not appended to Keep.idx.
  EXPECT_EQ(old.CalcIndexFileName(u"Keep.idx"), u"Keep.idx");
}

TEST(QvlRelationNames, SystemIndexNamesAndNumbers) {
  TQvlServices services(1);
  TNamingRelation current(services, u"Orders", 6);
  TNamingRelation old(services, u"Orders", 2);
  struct TCase {
    int16_t No;
    const char16_t* Current;
    const char16_t* Old;
  };
  // Numbers 1 to 9 become the last digit of the name, while -1, -2 and -3 select the special
  // indexes. In the old format 10 has no name of its own and falls back to the bare table name,
  // the same result as for -3, so an old name does not always identify its number.
  const TCase cases[] = {{1, u"sys_In1", u"Orders.in1"}, {9, u"sys_In9", u"Orders.in9"},
                         {-1, u"sys_Inr", u"Orders.inr"}, {-2, u"sys_Id", u"Orders.id"},
                         {-3, u"sys_Primary", u"Orders"},  {10, u"", u"Orders"}};
  for (const auto& c : cases) {
    EXPECT_EQ(current.GetSysIndexName(c.No), c.Current) << c.No;
    EXPECT_EQ(old.GetSysIndexName(c.No), c.Old) << c.No;
    // Only the numbers that have a system name at the current level are mapped back; 10 lies
    // outside that range and is left out.
    if (c.No >= -3 && c.No <= 9 && *c.Current) {
      EXPECT_EQ(current.GetSysIndexNoFromName(c.Current), c.No);
    }
  }
  // The lookup ignores case. A name that is no system index gives -9999, a value apart from the
  // real numbers, since -1 to -3 are valid answers. Only one digit may follow sys_In, so sys_In10
  // is rejected.
  EXPECT_EQ(current.GetSysIndexNoFromName(u"SYS_PRIMARY"), -3);
  EXPECT_EQ(current.GetSysIndexNoFromName(u"sys_In10"), -9999);
  EXPECT_EQ(old.GetSysIndexNoFromName(u"Orders.in4"), 4);
  // The extension .ind starts like .in4 but has no digit at the end, so it is an ordinary index
  // file and not a system index.
  EXPECT_EQ(old.GetSysIndexNoFromName(u"Orders.ind"), -9999);
  EXPECT_EQ(current.GetTempIndexNoFromName(u"tmp001"), 1);
  EXPECT_EQ(old.GetTempIndexNoFromName(u"Orders.$07"), 7);
  // Unlike the system lookup, this one reports no -9999 for a bad number: the text after tmp is
  // converted directly, and abc raises the conversion error. Callers must be sure of the name's
  // form first.
  EXPECT_THROW(current.GetTempIndexNoFromName(u"tmpabc"), platform::rtl::EConvertError);
}

TEST(QvlRelationNames, IndexKinds) {
  TQvlServices services(1);
  TTestRelation current(services, u"Orders", 6);
  TTestRelation old(services, u"Orders", 3);
  using K = TQvlIndexKind;
  // At level 6 the kind follows from the start of the name. The tmp prefix is case sensitive, so
  // Tmp003 is a user index, while sys_ is matched in any case. A sys_ name outside the known
  // automatic ones counts as a constraint; sys_In0 is one of these because the digits run from 1
  // to 9.
  const std::pair<const char16_t*, K> currentCases[] = {
      {u"tmp003", K::tikTemporary}, {u"Tmp003", K::tikUser},     {u"sys_Unique", K::tikConstraint},
      {u"SYS_id", K::tikAdl},       {u"sys_Inr", K::tikAdl},      {u"sys_In3", K::tikAdl},
      {u"sys_In0", K::tikConstraint}, {u"sys_FK_Orders", K::tikConstraint}, {u"ByDate", K::tikUser},
      {u"tmp.ind", K::tikUser}};
  for (const auto& [name, kind] : currentCases) {
    EXPECT_EQ(current.GetIndexKind(name), kind) << platform::rtl::StringToUtf8(name);
  }
  // At level 3 the extension decides instead. No extension, .ind and .$$i mean a user index, .$01
  // a temporary one, and .inr, .id and .in1 to .in9 automatic ones. Anything else, .in0 included,
  // is unknown, where level 6 would fall back to a user index or a constraint.
  const std::pair<const char16_t*, K> oldCases[] = {
      {u"ByDate", K::tikUser},   {u"ByDate.IND", K::tikUser}, {u"~W.$$i", K::tikUser},
      {u"Orders.$01", K::tikTemporary}, {u"Orders.inr", K::tikAdl}, {u"Orders.ID", K::tikAdl},
      {u"Orders.in7", K::tikAdl}, {u"Orders.in0", K::tikUnknown}, {u"Orders.xyz", K::tikUnknown}};
  for (const auto& [name, kind] : oldCases) {
    EXPECT_EQ(old.GetIndexKind(name), kind) << platform::rtl::StringToUtf8(name);
  }
}

TEST(QvlRelationNames, UnknownIndexNamesGive36) {
  TQvlServices services(1);
  TTestRelation r(services, u"Orders", 6);
  // The failure is reported twice, as the negative return value and as a message in the services
  // that quotes the requested name.
  EXPECT_EQ(r.GetIndexNo(u"Nothing"), -36);
  EXPECT_EQ(services.LastErrorMsg(), u"Index \"Nothing\" was not found or is invalid");
  // A relation without indexes has none of the system indexes either.
  for (const char16_t* name : {u"sys_Primary", u"sys_Id", u"sys_Inr"}) {
    // Without clearing, a message left by the previous name could hide a lookup that sets none.
    services.ClearLastError();
    EXPECT_EQ(r.GetIndexNo(name), -36) << platform::rtl::StringToUtf8(name);
    EXPECT_EQ(services.LastErrorMsg(), u"Index \"" + String(name) + u"\" was not found or is invalid");
  }
}

}  // namespace
}  // namespace engine::relation_test
