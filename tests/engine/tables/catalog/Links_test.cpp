// Link columns and the link model: Link and Relation columns resolved to the
// open relations, static links in text form, and the tree the model builds
// from a primary relation.
#include <gtest/gtest.h>

#include "engine/storage/base/QvlMessages.h"
#include "engine/tables/catalog/QvlAdlModel.h"
#include "engine/tables/catalog/QvlEngineUnits.h"
#include "tests/engine/storage/schema/LanguageDoubles.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::catalog_test {
namespace {

using platform::rtl::FormatArgs;

// Stores the linked table by name. The index of the open relation is filled in later, when a table
// of that name is open.
void AddLink(TQvlColumnDefs& Defs, const String& Name, const String& Linked) {
  Defs.Add(std::make_unique<TQvlAdlColumnDef>(Name, TQvlDataType::GetDataType(kQvlTypeLink, false, 6), 0, Linked));
}

// Customers(No RecordId, Name), Orders(CustNo LongInt, Cust Link to
// Customers, Name), T(Id RecordId, Name, Teile Relation to Parts), Parts.
class LinksTest : public CatalogTest {
 protected:
  // The language services are set before the database is created and opened, and TearDown takes
  // them away after the database is closed. This way they are there for as long as the catalog may
  // need them.
  void SetUp() override {
    SetLanguageServices(&Language);
    Db = Folder.Dir + u"shop";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, Db, TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(Db), 0) << S.LastError();
    TQvlColumnDefs customers;
    AddRecordId(customers, u"No");
    AddWide(customers, u"Name", 20);
    ASSERT_EQ(Create(u"Customers", customers), 0) << S.LastError();
    TQvlColumnDefs orders;
    AddLongInt(orders, u"CustNo");
    AddLink(orders, u"Cust", u"Customers");
    AddWide(orders, u"Name", 20);
    ASSERT_EQ(Create(u"Orders", orders), 0) << S.LastError();
    TQvlColumnDefs parts;
    AddRecordId(parts, u"Id");
    AddWide(parts, u"Name", 20);
    ASSERT_EQ(Create(u"Parts", parts), 0) << S.LastError();
    TQvlColumnDefs t;
    AddRecordId(t, u"Id");
    AddWide(t, u"Name", 20);
    AddRelation(t, u"Teile", u"Parts");
    ASSERT_EQ(Create(u"T", t), 0) << S.LastError();
  }
  void TearDown() override {
    // The database closes first; the language services must not go while its tables are still
    // open.
    S.Session->CloseDb();
    SetLanguageServices(nullptr);
  }
  // No keys and no foreign keys are passed, so the connections in these tests come from Link and
  // Relation columns and from static links. The result is returned unchecked, for the caller to
  // assert.
  int16_t Create(const String& Name, const TQvlColumnDefs& Columns) {
    return Cat().CreateTable(Name, String(), TQvlEncryptionMethod::temNone, String(), 6, 10, Columns, nullptr,
                             nullptr, nullptr, nullptr, TRelFieldsMode::rfmAll, nullptr);
  }
  TQvlCatalog& Cat() { return S.Catalog(); }
  // By default the tables that a Link or Relation column names are not opened along with the
  // table. A test can so decide the order of opening and watch a link resolve.
  int16_t Open(const String& Name, bool WithRelTables = false) {
    return Cat().TryOpenTable(Name, String(), kQvlRightsAccess, WithRelTables, false);
  }
  // Column numbers start at 1, so column 2 of Orders is Cust. The cast to a reference throws
  // std::bad_cast if the column is of another kind, which fails the test instead of reading wrong
  // data.
  TQvlAdlColumnDef& Column(int16_t RltnIdx, int32_t ColumnNo) {
    return dynamic_cast<TQvlAdlColumnDef&>(Cat().GetRelation(RltnIdx)->GetColumnDef(ColumnNo));
  }
  TQvlAdlModel& Model() { return *Cat().AdlModel(); }

  test::TTestLanguageServices Language;
  String Db;
  TLocal S;
};

// ---- Resolving Link and Relation columns ----

TEST_F(LinksTest, ALinkColumnFollowsItsTableOpeningAndClosing) {
  // Orders is opened before its target, so the link starts out as 0. Opening Customers must then
  // update a column of a relation that was already open, and closing it must reset that column and
  // the link set again.
  const int16_t orders = Open(u"Orders");
  ASSERT_GT(orders, 0) << S.LastError();
  EXPECT_EQ(Column(orders, 2).LinkedRltnIdx, 0);
  EXPECT_TRUE(Cat().GetRelation(orders)->HasLinkField);

  const int16_t customers = Open(u"Customers");
  ASSERT_GT(customers, 0) << S.LastError();
  EXPECT_EQ(Column(orders, 2).LinkedRltnIdx, customers);
  // A Link column leads straight to one table, so this field stays 0. A Relation column fills both
  // fields, as the next test shows.
  EXPECT_EQ(Column(orders, 2).RelatedRltnIdx, 0);
  EXPECT_TRUE(Cat().GetRelation(orders)->DirectLinkSet.test(static_cast<size_t>(customers)));
  EXPECT_FALSE(Cat().GetRelation(customers)->HasLinkField);

  ASSERT_EQ(Cat().TryCloseRelation(customers, false, true), 0);
  EXPECT_EQ(Column(orders, 2).LinkedRltnIdx, 0);
  EXPECT_FALSE(Cat().GetRelation(orders)->DirectLinkSet.test(static_cast<size_t>(customers)));
}

TEST_F(LinksTest, ARelationColumnResolvesItsLinkTableAndTheRelatedTable) {
  const int16_t t = Open(u"T", true);
  ASSERT_GT(t, 0) << S.LastError();
  const TQvlRltnIdx link = Cat().FindRltnIdx(u"T!rel_Teile");
  const TQvlRltnIdx parts = Cat().FindRltnIdx(u"Parts");
  ASSERT_GT(link, 0);
  ASSERT_GT(parts, 0);
  const TQvlAdlColumnDef& teile = Column(t, 3);
  // The column names Parts as its linked table, but the index leads to the link table that stands
  // between T and Parts. Parts itself is found in RelatedRltnIdx.
  EXPECT_EQ(teile.LinkedRltnIdx, link);
  EXPECT_EQ(teile.RelatedRltnIdx, parts);
  EXPECT_EQ(teile.LinkedTable, u"Parts");
  // The index number belongs to the link table and not to T, because that is where the rows for a
  // record of T are looked up.
  EXPECT_EQ(teile.LinkIndexNo, Cat().GetRelation(link)->GetSysIndexNo(1));
  EXPECT_TRUE(Cat().GetRelation(t)->HasLinkField);
  // The link table's own Link columns point back to both tables.
  EXPECT_EQ(Column(link, 1).LinkedRltnIdx, t);
  EXPECT_EQ(Column(link, 2).LinkedRltnIdx, parts);

  // Takes back the resolved indexes while the relations stay open, which is why their columns can
  // still be read below.
  Cat().UncheckFiles(1);
  EXPECT_EQ(Column(t, 3).LinkedRltnIdx, 0);
  EXPECT_EQ(Column(t, 3).RelatedRltnIdx, 0);
  EXPECT_EQ(Column(link, 2).LinkedRltnIdx, 0);
}

// ---- Static links in text form ----

TEST_F(LinksTest, ALinkTextSplitsIntoTablesAndIndexTexts) {
  String left, right, leftSpec, rightSpec;
  // Works on the text alone: no table is open in this test, so the names are not looked up.
  // ComposeLink puts the four parts together again into the same text.
  EXPECT_EQ(Cat().SplitLink(u"Orders[CustNo]=Customers[No]", left, right, leftSpec, rightSpec), 0);
  EXPECT_EQ(left, u"Orders");
  EXPECT_EQ(right, u"Customers");
  EXPECT_EQ(leftSpec, u"CustNo");
  EXPECT_EQ(rightSpec, u"No");
  EXPECT_EQ(TQvlCatalog::ComposeLink(u"Orders", u"Customers", u"CustNo", u"No"), u"Orders[CustNo]=Customers[No]");
  // The equals sign is missing here, and the message quotes the word that was found in its place.
  EXPECT_LT(Cat().SplitLink(u"Orders[CustNo] Customers[No]", left, right, leftSpec, rightSpec), 0);
  EXPECT_NE(S.LastError().find("\"Customers\" found"), std::string::npos) << S.LastError();
}

// Two kinds of refusal: -146 quotes the whole link when the two sides do not fit together, by type
// or by number of columns, and -88 names the table that is not known, on either side.
TEST_F(LinksTest, BadLinksAreRefusedWithTheirMessage) {
  ASSERT_GT(Open(u"Orders"), 0);
  ASSERT_GT(Open(u"Customers"), 0);
  struct Case {
    const char16_t* Text;
    int16_t Result;
    std::string Error;
  };
  const Case cases[] = {
      {u"Orders[Name]=Customers[No]", -146, Message(146, {String(u"Orders[Name]=Customers[No]")})},
      {u"Orders[CustNo,Name]=Customers[No]", -146, Message(146, {String(u"Orders[CustNo,Name]=Customers[No]")})},
      {u"Orders[CustNo]=Nowhere[No]", -88, Message(88, {String(u"Nowhere")})},
      {u"Nowhere[CustNo]=Customers[No]", -88, Message(88, {String(u"Nowhere")})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Model().SetStaticLink(c.Text, false), c.Result) << StringToUtf8(c.Text);
    EXPECT_EQ(S.LastError(), c.Error);
  }
  // A refused link must leave nothing behind in the list.
  EXPECT_EQ(Model().StaticLinkCount(), 0);
  // A tested link is not kept.
  EXPECT_EQ(Model().SetStaticLink(u"Orders[CustNo]=Customers[No]", true), 0) << S.LastError();
  EXPECT_EQ(Model().StaticLinkCount(), 0);
}

TEST_F(LinksTest, AStaticLinkTextRoundTrips) {
  ASSERT_GT(Open(u"Orders"), 0);
  ASSERT_GT(Open(u"Customers"), 0);
  ASSERT_EQ(Model().SetStaticLink(u"Orders[CustNo]=Customers[No]", false), 0) << S.LastError();
  const String text = Model().GetStaticLinkStr(1);
  // The model writes the text anew, with a $ before each table name, and has to accept that form
  // as input again.
  EXPECT_EQ(text, u"$Orders[CustNo]=$Customers[No]");
  // Links are counted from 1, so with one link both 0 and 2 lie outside and give an empty text.
  EXPECT_EQ(Model().GetStaticLinkStr(0), u"");
  EXPECT_EQ(Model().GetStaticLinkStr(2), u"");
  EXPECT_EQ(Model().SetStaticLink(text, false), 0) << S.LastError();
  // Setting the same link a second time adds a second entry; equal links are not merged.
  EXPECT_EQ(Model().StaticLinkCount(), 2);
}

TEST_F(LinksTest, AtMost254StaticLinks) {
  ASSERT_GT(Open(u"Orders"), 0);
  ASSERT_GT(Open(u"Customers"), 0);
  // Equal links are kept as separate entries, so one text is enough to reach the limit. The next
  // one is refused with -99 and the count stays at the limit.
  for (int i = 0; i < kQvlMaxStaticLinks; ++i) {
    ASSERT_EQ(Model().SetStaticLink(u"Orders[CustNo]=Customers[No]", false), 0) << S.LastError();
  }
  EXPECT_EQ(Model().SetStaticLink(u"Orders[CustNo]=Customers[No]", false), -99);
  EXPECT_EQ(S.LastError(), Message(99, {}));
  EXPECT_EQ(Model().StaticLinkCount(), kQvlMaxStaticLinks);
}

// SetStaticLink adds a lasting link and AppendStaticLink a temporary one. A mark counts the
// temporary links alone, so it is 0 although one lasting link exists.
TEST_F(LinksTest, TemporaryLinksGoBackToTheirMark) {
  ASSERT_GT(Open(u"Orders"), 0);
  ASSERT_GT(Open(u"Customers"), 0);
  ASSERT_EQ(Model().SetStaticLink(u"Orders[CustNo]=Customers[No]", false), 0);
  EXPECT_EQ(Model().MarkStaticLinks(), 0);
  ASSERT_EQ(Model().AppendStaticLink(u"Customers[No]=Orders[CustNo]"), 0);
  const int32_t mark = Model().MarkStaticLinks();
  EXPECT_EQ(mark, 1);
  ASSERT_EQ(Model().AppendStaticLink(u"Orders[Cust]=Customers[No]"), 0);
  // A refused link is not counted.
  EXPECT_EQ(Model().AppendStaticLink(u"Orders[Name]=Customers[No]"), -146);
  EXPECT_EQ(Model().MarkStaticLinks(), 2);
  // Going back to mark 1 drops the second temporary link. One lasting and one temporary link
  // remain, which makes a count of 2.
  Model().ReleaseLinks(mark);
  EXPECT_EQ(Model().StaticLinkCount(), 2);
  Model().RemoveTemporaryStaticLinks();
  EXPECT_EQ(Model().StaticLinkCount(), 1);
  EXPECT_EQ(Model().MarkStaticLinks(), 0);
  Model().ClearStaticLinks();
  EXPECT_EQ(Model().StaticLinkCount(), 0);
}

TEST_F(LinksTest, ClosingATableDropsItsStaticLinks) {
  const int16_t orders = Open(u"Orders");
  const int16_t customers = Open(u"Customers");
  const int16_t parts = Open(u"Parts");
  ASSERT_GT(parts, 0);
  ASSERT_EQ(Model().SetStaticLink(u"Orders[CustNo]=Customers[No]", false), 0);
  ASSERT_EQ(Model().SetStaticLink(u"Orders[CustNo]=Parts[Id]", false), 0);
  ASSERT_EQ(Model().SetStaticLink(u"Parts[Id]=Customers[No]", false), 0);
  ASSERT_EQ(Model().SetPrimaryRltnIdx(customers), 0);
  // The links are tried from the last: Parts joins Customers, then Orders
  // joins Parts in the same sweep.
  EXPECT_EQ(Model().ParentRltnIdx(parts), customers);
  // For a join the data is the number of the static link used: 3 connects Parts with Customers and
  // 2 connects Orders with Parts. Link 1 would also fit Orders, but Orders already has its parent
  // when its turn comes.
  EXPECT_EQ(Model().LinkData(parts), 3);
  EXPECT_EQ(Model().ParentRltnIdx(orders), parts);
  EXPECT_EQ(Model().LinkData(orders), 2);

  ASSERT_EQ(Cat().TryCloseRelation(customers, false, true), 0);
  // Links 1 and 3 name Customers and go with it. The former link 2 moves up and is now read as
  // number 1.
  ASSERT_EQ(Model().StaticLinkCount(), 1);
  EXPECT_EQ(Model().GetStaticLinkStr(1), u"$Orders[CustNo]=$Parts[Id]");
  EXPECT_EQ(Model().LinkType(orders), TQvlAdlLinkType::ltNone);
}

// ---- The tree ----

struct TreeCase {
  const char* Name;
  const char16_t* StaticLink;  // none when null
  const char16_t* Primary;
  const char16_t* Child;
  const char16_t* Parent;
  TQvlAdlLinkType Type;
  // What this number means depends on Type: for a join it is the number of the static link,
  // otherwise the number of the Link column used. Orders.Cust gives 2, and the link table's
  // columns to T and Parts give 1 and 2.
  int16_t Data;
  const char16_t* EquateJoin;
};

// Runs one body over a table of cases, with a fixture object of its own for each, so links and
// open tables do not carry over from case to case.
class LinkTreeTest : public LinksTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(LinkTreeTest, TheModelConnectsTheChildUnderItsParent) {
  const TreeCase& c = GetParam();
  ASSERT_GT(Open(u"Orders"), 0);
  ASSERT_GT(Open(u"Customers"), 0);
  // Brings in the link table T!rel_Teile and Parts as well, which the last two cases look up by
  // name.
  ASSERT_GT(Open(u"T", true), 0);
  if (c.StaticLink != nullptr) {
    ASSERT_EQ(Model().SetStaticLink(c.StaticLink, false), 0) << S.LastError();
  }
  const TQvlRltnIdx primary = Cat().FindRltnIdx(c.Primary);
  const TQvlRltnIdx child = Cat().FindRltnIdx(c.Child);
  const TQvlRltnIdx parent = Cat().FindRltnIdx(c.Parent);
  ASSERT_EQ(Model().SetPrimaryRltnIdx(primary), 0);
  EXPECT_EQ(Model().PrimaryRltnIdx(), primary);
  EXPECT_EQ(Model().ParentRltnIdx(child), parent);
  EXPECT_EQ(Model().LinkType(child), c.Type);
  EXPECT_EQ(Model().LinkData(child), c.Data);
  EXPECT_TRUE(Model().ActiveRelations().test(static_cast<size_t>(child)));
  // The primary relation is the root of the tree and so has no parent.
  EXPECT_EQ(Model().ParentRltnIdx(primary), 0);

  String text;
  EXPECT_EQ(Model().GetEquateJoinStr(child, parent, text), 0);
  EXPECT_EQ(text, c.EquateJoin);
  String own, other;
  EXPECT_EQ(Model().GetChildIndexDesc(child, parent, own), 1);
  EXPECT_EQ(Model().GetParentIndexDesc(child, parent, other), 1);
  // The two index texts must be the same pieces the join text is made of. With CustNo and No the
  // parts give " Orders[CustNo]= Customers[No]", including the leading blank.
  EXPECT_EQ(u" " + String(c.Child) + u"[" + own + u"]= " + c.Parent + u"[" + other + u"]", text);
  // Not the parent: empty text, result 0.
  EXPECT_EQ(Model().GetEquateJoinStr(child, child, text), 0);
  EXPECT_EQ(text, u"");
  EXPECT_EQ(Model().GetChildIndexDesc(child, child, own), 0);
  // The index definitions of both sides have the same number of levels.
  EXPECT_EQ(Model().GetOwnLinkIndexVector(child)->LevelCount, Model().GetParentLinkIndexVector(child)->LevelCount);
}

// The same pair of tables appears with either one as primary, because the primary decides which
// side becomes the child. In the first two cases Orders.Cust could connect them too, as the next
// two show, but the static link takes precedence.
const TreeCase kTreeCases[] = {
    {"JoinUnderCustomers", u"Orders[CustNo]=Customers[No]", u"Customers", u"Orders", u"Customers",
     TQvlAdlLinkType::ltJoin, 1, u" Orders[CustNo]= Customers[No]"},
    {"JoinUnderOrders", u"Orders[CustNo]=Customers[No]", u"Orders", u"Customers", u"Orders", TQvlAdlLinkType::ltJoin,
     1, u" Customers[No]= Orders[CustNo]"},
    {"LinkToThePrimary", nullptr, u"Customers", u"Orders", u"Customers", TQvlAdlLinkType::ltLink, 2, u" Orders[Cust]= Customers[No]"},
    {"BackLinkFromThePrimary", nullptr, u"Orders", u"Customers", u"Orders", TQvlAdlLinkType::ltBackLink, 2, u" Customers[No]= Orders[Cust]"},
    {"LinkTableOfARelationColumn", nullptr, u"T", u"T!rel_Teile", u"T", TQvlAdlLinkType::ltLink, 1, u" T!rel_Teile[O-T]= T[Id]"},
    {"RelatedTableOfARelationColumn", nullptr, u"T", u"Parts", u"T!rel_Teile", TQvlAdlLinkType::ltBackLink, 2,
     u" Parts[Id]= T!rel_Teile[R-Parts]"},
};

// The case names become part of the test names, so they must be unique and consist of characters
// gtest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, LinkTreeTest, ::testing::ValuesIn(kTreeCases),
                         [](const ::testing::TestParamInfo<TreeCase>& Info) { return std::string(Info.param.Name); });

TEST_F(LinksTest, UnconnectedRelationsStayOutsideAndOuterRelationsTakeTheirParents) {
  const int16_t orders = Open(u"Orders");
  const int16_t customers = Open(u"Customers");
  const int16_t parts = Open(u"Parts");
  ASSERT_EQ(Model().SetPrimaryRltnIdx(customers), 0);
  // Nothing leads from Customers or Orders to Parts, so an open relation alone does not enter the
  // tree.
  EXPECT_EQ(Model().LinkType(parts), TQvlAdlLinkType::ltNone);
  EXPECT_FALSE(Model().ActiveRelations().test(static_cast<size_t>(parts)));
  ASSERT_EQ(Model().ParentRltnIdx(orders), customers);

  TQvlRltnIdxSet outer;
  IncludeRltnIdx(outer, orders);
  // Just Orders is handed in; the model adds Customers because it is the parent of Orders. Parts
  // has no place in the tree and is not added.
  ASSERT_EQ(Model().SetOuterRelations(outer), 0);
  EXPECT_TRUE(Model().OuterRelations().test(static_cast<size_t>(customers)));
  EXPECT_FALSE(Model().OuterRelations().test(static_cast<size_t>(parts)));

  TQvlRltnIdxSet fw;
  IncludeRltnIdx(fw, orders);
  // AllFiles adds nothing to the set here, while LinkedRltnSet follows the Link column Cust and
  // returns Orders and Customers, two relations in all.
  EXPECT_EQ(TQvlCatalog::AllFiles(Model(), fw), fw);
  TQvlRltnIdxSet linked = Cat().LinkedRltnSet(fw);
  EXPECT_TRUE(linked.test(static_cast<size_t>(customers)));
  EXPECT_EQ(linked.count(), 2u);
}

TEST_F(LinksTest, AnAliasJoinsOnlyAfterTheRealTables) {
  const int16_t orders = Open(u"Orders");
  const int16_t customers = Open(u"Customers");
  ASSERT_GT(customers, 0);
  // Opens a second relation under the name Buyers on the table of Customers, with an index of its
  // own. The model can so give the two different places in the tree.
  const int16_t alias = Cat().OpenVirtualRelation(u"Buyers", *Cat().GetRelation(customers));
  ASSERT_GT(alias, 0) << S.LastError();
  ASSERT_EQ(Model().SetStaticLink(u"Orders[CustNo]=Buyers[No]", false), 0) << S.LastError();
  ASSERT_EQ(Model().SetPrimaryRltnIdx(orders), 0);
  EXPECT_EQ(Model().ParentRltnIdx(alias), orders);
  EXPECT_EQ(Model().LinkType(alias), TQvlAdlLinkType::ltJoin);
  // The static link names Buyers, so it does not serve Customers, which comes in through the Link
  // column Cust. Both relations end up under Orders, one as a join and one as a back link.
  EXPECT_EQ(Model().ParentRltnIdx(customers), orders);
  EXPECT_EQ(Model().LinkType(customers), TQvlAdlLinkType::ltBackLink);

  // An alias as primary connects through static links only.
  ASSERT_EQ(Model().SetPrimaryRltnIdx(alias), 0);
  EXPECT_EQ(Model().ParentRltnIdx(orders), alias);
  // Orders is in the tree and has a Link column to Customers, yet Customers stays outside as long
  // as the alias is the primary.
  EXPECT_EQ(Model().LinkType(customers), TQvlAdlLinkType::ltNone);
}

TEST_F(LinksTest, AChainMustNameOpenRelationsAndTheirColumns) {
  const int16_t orders = Open(u"Orders");
  ASSERT_GT(orders, 0);
  const auto hdl = static_cast<uint8_t>(Cat().CalcRltnHdl(orders));
  ASSERT_EQ(Cat().GetRltnIdx(hdl), orders);
  // Two entries of three bytes: the relation handle, the column number and a zero byte. They name
  // columns 2 and 3 of Orders.
  const std::vector<uint8_t> chain = {hdl, 2, 0, hdl, 3, 0};
  // The second argument is the index of the last entry to test, so 0 checks one entry and 1 checks
  // both. With 2 a third entry would be needed, which the chain does not have.
  EXPECT_TRUE(Cat().TestChain(chain, 0));
  EXPECT_TRUE(Cat().TestChain(chain, 1));
  // More entries than the chain holds, a missing column, a negative count.
  EXPECT_FALSE(Cat().TestChain(chain, 2));
  // Orders has the columns 1 to 3, so 4 lies just above the range and 0 just below it.
  EXPECT_FALSE(Cat().TestChain(std::vector<uint8_t>{hdl, 4, 0}, 0));
  EXPECT_FALSE(Cat().TestChain(std::vector<uint8_t>{hdl, 0, 0}, 0));
  EXPECT_FALSE(Cat().TestChain(chain, -1));
  ASSERT_EQ(Cat().TryCloseRelation(orders, false, true), 0);
  // The same bytes that passed before are refused once the relation behind the handle is closed.
  EXPECT_FALSE(Cat().TestChain(chain, 0));
}

}  // namespace
}  // namespace engine::catalog_test
