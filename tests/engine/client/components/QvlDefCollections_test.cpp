// Definition collections: field definitions that shadow the framework's by
// ID, per-table settings of a database component, foreign keys and
// full-text indexes.
#include <gtest/gtest.h>

#include "engine/client/components/QvlDefCollections.h"
#include "platform/data/Component.h"
#include "platform/rtl/Exception.h"

namespace engine::components {
namespace {
namespace def_collections {

using platform::data::TFieldDefs;
using platform::data::TFieldType;
using platform::rtl::EDatabaseError;

// The order of the members matters: Defs takes Base by reference and both take DataSet as owner,
// so they are built in that order and destroyed in the reverse one, the shadows before the
// definitions they stand for.
class QvlFieldDefsTest : public ::testing::Test {
 protected:
  platform::data::TComponent DataSet;
  TFieldDefs Base{&DataSet};
  TQvlFieldDefs Defs{&DataSet, Base};
};

// The reference b is kept across the deletion on purpose. A shadow object has to outlive its
// definition and then raise on use, instead of answering with old values.
TEST_F(QvlFieldDefsTest, ShadowsFollowADeletedDefinitionAndADetachedOneRaises) {
  Base.Add(u"A", TFieldType::ftInteger);
  Base.Add(u"B", TFieldType::ftString, 20);
  ASSERT_EQ(Defs.Count(), 2);
  TQvlFieldDef& b = Defs.Items(1);
  EXPECT_EQ(b.Name(), u"B");
  EXPECT_EQ(b.DataTypeQvl(), TQvlDataType::dtString);
  EXPECT_EQ(&Defs.Items(1), &b) << "one shadow per definition";

  // The deletion goes through the framework's list, with no call on Defs, so the drop to one
  // shadow shows that Defs follows the other list by itself.
  Base.Delete(1);
  EXPECT_EQ(Defs.Count(), 1);
  EXPECT_EQ(Defs.Items(0).Name(), u"A");
  try {
    (void)b.Name();
    FAIL() << "a detached shadow answered";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"FieldDef does not exist.");
  }
  // Writing through a detached shadow raises just as reading does.
  EXPECT_THROW(b.SetSize(3), EDatabaseError);
}

TEST_F(QvlFieldDefsTest, AChangedFrameworkTypeChangesTheEngineType) {
  Base.Add(u"A", TFieldType::ftInteger);
  TQvlFieldDef& a = Defs.Items(0);
  EXPECT_EQ(a.DataTypeQvl(), TQvlDataType::dtInteger);
  // The change is made behind the shadow's back, so DataTypeQvl cannot simply return what it
  // answered before: ftInteger read as dtInteger, and ftString must now read as dtString.
  Base.Items(0).SetDataType(TFieldType::ftString);
  EXPECT_EQ(a.DataTypeQvl(), TQvlDataType::dtString);
  // Writing the engine type sets the framework type to its mapping.
  a.SetDataTypeQvl(TQvlDataType::dtEnum);
  EXPECT_EQ(Base.Items(0).DataType(), TFieldType::ftWideString);
  // Several engine types share ftWideString (dtWideString, dtEnum and dtLink in these tests), so
  // the engine type cannot be worked out from the framework type alone. The shadow has to remember
  // dtEnum itself.
  EXPECT_EQ(a.DataTypeQvl(), TQvlDataType::dtEnum) << "an enumeration is held as a wide string";
}

TEST_F(QvlFieldDefsTest, AddFindAndFieldByName) {
  // After name, type and size come the collation and the required flag. Passing true makes
  // Required true and Nullable false, its opposite.
  TQvlFieldDef& name = Defs.Add(u"Name", TQvlDataType::dtWideString, 40, u"DEU", true);
  Defs.Add(u"Count", TQvlDataType::dtInteger, 0, u"DEU", false);
  Defs.Add(u"Memo", TQvlDataType::dtMemo, 0);
  ASSERT_EQ(Base.Count(), 3);
  EXPECT_EQ(Base.Items(0).DataType(), TFieldType::ftWideString);
  EXPECT_EQ(Base.Items(0).Size(), 40);
  EXPECT_TRUE(name.Required());
  EXPECT_FALSE(name.Nullable());
  EXPECT_EQ(name.Specification(), u"DEU");
  EXPECT_EQ(Defs.Items(1).Specification(), u"") << "only texts take a collation";
  EXPECT_EQ(Defs.Find(u"name"), &name);
  EXPECT_EQ(Defs.Find(u"Nope"), nullptr);
  EXPECT_EQ(Defs.IndexOf(u"COUNT"), 1);
  try {
    Defs.FieldByName(u"Nope");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Field Nope not found");
  }
  // Moving 0 to 2 turns Name, Count, Memo into Count, Memo, Name. The shadow travels with its
  // definition, so the reference taken at Add stays valid and now reports index 2.
  Defs.MoveFieldDef(0, 2);
  EXPECT_EQ(Base.Items(2).Name(), u"Name");
  EXPECT_EQ(name.Index(), 2);
  EXPECT_EQ(&Defs.Items(2), &name);
}

TEST_F(QvlFieldDefsTest, FreeingAShadowFreesItsDefinition) {
  Defs.Add(u"A", TQvlDataType::dtInteger, 0);
  Defs.Add(u"B", TQvlDataType::dtInteger, 0);
  // The qualified call reaches the collection's lookup by item; the plain IndexOf used in the test
  // above looks up by name.
  Defs.Delete(Defs.TCollection::IndexOf(Defs.Items(0)));
  ASSERT_EQ(Base.Count(), 1);
  EXPECT_EQ(Base.Items(0).Name(), u"B");
  // C enters through the framework's list and is not read through Defs before Clear, which must
  // remove it all the same.
  Base.Add(u"C", TFieldType::ftDate);
  Defs.Clear();
  EXPECT_EQ(Base.Count(), 0);
}

TEST_F(QvlFieldDefsTest, AssigningFrameworkDefinitionsMarksAutoIncrements) {
  platform::data::TComponent other;
  TFieldDefs source(&other);
  source.Add(u"Id", TFieldType::ftAutoInc);
  source.Add(u"Code", TFieldType::ftFixedChar, 8, true);
  source.Items(1).SetPrecision(2);
  // Assign replaces the list and does not append to it: Old is gone afterwards and the count is 2,
  // not 3.
  Base.Add(u"Old", TFieldType::ftInteger);
  Defs.Assign(source);
  ASSERT_EQ(Defs.Count(), 2);
  EXPECT_EQ(Defs.Items(0).Specification(), u"$1");
  EXPECT_EQ(Defs.Items(0).DataTypeQvl(), TQvlDataType::dtAutoInc);
  EXPECT_EQ(Defs.Items(1).Name(), u"Code");
  EXPECT_EQ(Defs.Items(1).DataType(), TFieldType::ftFixedChar);
  // ftFixedChar and ftString both read as dtString, while the framework type itself is copied
  // unchanged.
  EXPECT_EQ(Defs.Items(1).DataTypeQvl(), TQvlDataType::dtString);
  EXPECT_EQ(Defs.Items(1).Size(), 8);
  EXPECT_EQ(Defs.Items(1).Precision(), 2);
  EXPECT_TRUE(Defs.Items(1).Required());

  // A shadow made on first access of an auto-increment definition too.
  Base.Add(u"Auto", TFieldType::ftAutoInc);
  EXPECT_EQ(Defs.Items(2).Specification(), u"$1");
}

TEST_F(QvlFieldDefsTest, AssigningShadowsCopiesTheEngineSettings) {
  TQvlFieldDef& link = Defs.Add(u"Ref", TQvlDataType::dtLink, 255);
  link.SetSpecification(u"Other");
  link.SetCalcExpression(u"1+1");
  link.SetInitialFieldNo(4);
  link.SetIsSpecial(true);
  // Of the settings made above, the flags show a single bit, 0x40; the link type, the expression
  // and the initial number add none.
  EXPECT_EQ(link.FieldFlags(), 0x40);

  platform::data::TComponent other;
  // The copy stands on its own data set and framework list, so whatever it answers was really
  // copied and is not read from the source's list.
  TFieldDefs otherBase(&other);
  TQvlFieldDefs copy(&other, otherBase);
  copy.Assign(Defs);
  ASSERT_EQ(copy.Count(), 1);
  const TQvlFieldDef& back = copy.Items(0);
  EXPECT_EQ(back.Name(), u"Ref");
  EXPECT_EQ(back.DataTypeQvl(), TQvlDataType::dtLink);
  EXPECT_EQ(back.DataType(), TFieldType::ftWideString);
  EXPECT_EQ(back.Size(), 255);
  EXPECT_EQ(back.Specification(), u"Other");
  EXPECT_EQ(back.CalcExpression(), u"1+1");
  EXPECT_EQ(back.InitialFieldNo(), 4);
  EXPECT_TRUE(back.IsSpecial());
}

TEST(QvlBaseTableDefsTest, NamedSettingsFoundCaseInsensitively) {
  TQvlBaseTableDefs defs(nullptr);
  TQvlBaseTableDef& orders = defs.AddTableDef(u"Orders");
  // Edit locks are on for a new table entry until they are switched off.
  EXPECT_TRUE(orders.UseEditLocks());
  orders.SetUseEditLocks(false) ;
  EXPECT_FALSE(orders.UseEditLocks());
  EXPECT_EQ(defs.IndexOf(u"ORDERS"), 0);
  EXPECT_EQ(defs.Find(u"orders"), &orders);
  EXPECT_EQ(defs.IndexOf(u"Items"), -1);
  EXPECT_EQ(defs.Find(u"Items"), nullptr);
}

TEST(QvlForeignKeyDefsTest, AddAssignAndFind) {
  TQvlForeignKeyDefs keys(nullptr);
  // The arguments are parent table, parent fields, child fields, update action and delete action,
  // as the copy is checked further down.
  TQvlForeignKeyDef& key = keys.Add(u"Customers", u"Id", u"CustomerId", TQvlForeignKeyAction::tiaCascade,
                                    TQvlForeignKeyAction::tiaSetNull);
  key.SetName(u"FK_Customer");
  // Add without arguments appends a second key whose update action is tiaReject. That entry is
  // also the target that SetIntegrityRule overwrites at the end.
  EXPECT_EQ(keys.Add().UpdateAction(), TQvlForeignKeyAction::tiaReject);
  EXPECT_EQ(keys.IndexOf(u"fk_customer"), 0);

  TQvlForeignKeyDefs copy(nullptr);
  copy.Assign(keys);
  ASSERT_EQ(copy.Count(), 2);
  const TQvlForeignKeyDef& back = copy.GetIntegrityRule(0);
  EXPECT_EQ(back.Name(), u"FK_Customer");
  EXPECT_EQ(back.ParentTableName(), u"Customers");
  EXPECT_EQ(back.ParentFields(), u"Id");
  EXPECT_EQ(back.ChildFields(), u"CustomerId");
  EXPECT_EQ(back.UpdateAction(), TQvlForeignKeyAction::tiaCascade);
  EXPECT_EQ(back.DeleteAction(), TQvlForeignKeyAction::tiaSetNull);
  copy.SetIntegrityRule(1, back);
  EXPECT_EQ(copy.Items(1).ParentTableName(), u"Customers");
}

TEST(QvlFulltextIndexDefsTest, AddAssignAndFind) {
  TQvlFulltextIndexDefs indexes(nullptr);
  TQvlFulltextIndexDef& index = indexes.Add(u"Title;Text", u"Words", tfoUpdateDictionary, 3);
  index.SetName(u"Straße");
  index.SetSeparators(u" ,.");
  // The comparison ignores the case of the letters around the ß, while the ß itself is the same in
  // both spellings.
  EXPECT_EQ(indexes.IndexOf(u"STRAßE"), 0);
  TQvlFulltextIndexDefs copy(nullptr);
  copy.Assign(indexes);
  const TQvlFulltextIndexDef& back = copy.GetFulltextIndexDef(0);
  EXPECT_EQ(back.Name(), u"Straße");
  EXPECT_EQ(back.Fields(), u"Title;Text");
  EXPECT_EQ(back.Dictionary(), u"Words");
  EXPECT_EQ(back.Options(), tfoUpdateDictionary);
  EXPECT_EQ(back.MinRelevance(), 3);
  EXPECT_EQ(back.Separators(), u" ,.");
}

}  // namespace def_collections
}  // namespace
}  // namespace engine::components
