// Field, index and check definitions: every field type the components map,
// definition properties, and copies between collections.
#include "platform/data/DataDefs.h"

#include <gtest/gtest.h>

#include <set>

namespace platform::data {
namespace {

// Builds field, index and check definitions by hand and reads them back, without opening a data
// set: the collections get nullptr as their constructor argument. Items are made through Add,
// which returns a reference for further setters, and the getters are then checked on the same
// item. The copy cases call Assign on a second collection and read its items, so a checked
// property that Assign leaves out shows up as a mismatch. The tests share no state.
TEST(FieldTypes, EveryMappedTypeHasItsOwnName) {
  const TFieldType mapped[] = {
      TFieldType::ftUnknown,   TFieldType::ftString,     TFieldType::ftSmallint,
      TFieldType::ftInteger,   TFieldType::ftWord,       TFieldType::ftBoolean,
      TFieldType::ftFloat,     TFieldType::ftCurrency,   TFieldType::ftBCD,
      TFieldType::ftDate,      TFieldType::ftTime,       TFieldType::ftDateTime,
      TFieldType::ftBytes,     TFieldType::ftVarBytes,   TFieldType::ftAutoInc,
      TFieldType::ftBlob,      TFieldType::ftMemo,       TFieldType::ftGraphic,
      TFieldType::ftFmtMemo,   TFieldType::ftParadoxOle, TFieldType::ftTypedBinary,
      TFieldType::ftFixedChar, TFieldType::ftWideString, TFieldType::ftLargeint,
      TFieldType::ftGuid,      TFieldType::ftFixedWideChar, TFieldType::ftWideMemo,
      TFieldType::ftByte};
  std::set<String> names;
  for (const TFieldType type : mapped) names.insert(FieldTypeName(type));
  // The set drops duplicates, so two types with the same name would leave 27 entries against the
  // 28 listed types.
  EXPECT_EQ(names.size(), std::size(mapped));
  EXPECT_EQ(FieldTypeName(TFieldType::ftWideMemo), u"WideMemo");
  EXPECT_TRUE(IsBlobType(TFieldType::ftWideMemo));
  EXPECT_FALSE(IsBlobType(TFieldType::ftWideString));
}

TEST(FieldDefs, AddSetsTypeSizeRequiredAndNumber) {
  TFieldDefs defs(nullptr);
  const TFieldDef& id = defs.Add(u"ID", TFieldType::ftAutoInc, 0, true);
  const TFieldDef& name = defs.Add(u"Name", TFieldType::ftWideString, 40);
  // Field numbers start at 1 and follow the order of Add. The reference id is read after the
  // second Add, so an item must keep its address while the collection grows.
  EXPECT_EQ(id.FieldNo(), 1);
  EXPECT_EQ(name.FieldNo(), 2);
  EXPECT_TRUE(id.Required());
  EXPECT_EQ(id.Attributes() & faRequired, faRequired);
  EXPECT_FALSE(name.Required());
  EXPECT_EQ(name.Size(), 40);
  EXPECT_EQ(name.DataType(), TFieldType::ftWideString);
}

TEST(FieldDefs, ChangesNotifyOncePerUpdate) {
  TFieldDefs defs(nullptr);
  int notices = 0;
  defs.OnChange = [&](TDefCollection&, TCollectionItem*) { ++notices; };
  defs.Add(u"A", TFieldType::ftInteger);  // one notice for the whole Add
  EXPECT_EQ(notices, 1);
  defs.Items(0).SetDataType(TFieldType::ftString);
  defs.Items(0).SetDataType(TFieldType::ftString);  // unchanged: no notice
  // Add gave the first notice and the change from ftInteger to ftString the second.
  EXPECT_EQ(notices, 2);
}

TEST(FieldDefs, AssignCopiesEveryProperty) {
  TFieldDefs source(nullptr);
  TFieldDef& def = source.Add(u"Betrag", TFieldType::ftFloat);
  def.SetPrecision(4);
  def.SetInternalCalcField(true);
  def.SetAttributes(faReadonly);
  TFieldDefs target(nullptr);
  // This item must go: Assign replaces the content and does not append, so one item remains and it
  // has field number 1.
  target.Add(u"Alt", TFieldType::ftString);
  target.Assign(source);
  ASSERT_EQ(target.Count(), 1);
  const TFieldDef& copy = target.Items(0);
  EXPECT_EQ(copy.Name(), u"Betrag");
  EXPECT_EQ(copy.DataType(), TFieldType::ftFloat);
  EXPECT_EQ(copy.Precision(), 4);
  EXPECT_TRUE(copy.InternalCalcField());
  EXPECT_EQ(copy.Attributes(), faReadonly);
  EXPECT_EQ(copy.FieldNo(), 1);
}

TEST(IndexDefs, FieldsDescFieldsExpressionAndOptions) {
  TIndexDefs defs(nullptr);
  TIndexDef& primary = defs.Add(u"PK", u"ID", ixPrimary | ixUnique);
  TIndexDef& byName = defs.Add(u"ByName", u"Name;Datum", 0);
  byName.SetDescFields(u"Datum");
  TIndexDef& expr = defs.Add(u"ByUpper", u"UPPER(Name)", ixExpression);
  EXPECT_EQ(primary.Fields(), u"ID");
  EXPECT_EQ(primary.Options(), ixPrimary | ixUnique);
  EXPECT_EQ(byName.DescFields(), u"Datum");
  EXPECT_EQ(expr.Expression(), u"UPPER(Name)");
  // With ixExpression the second argument of Add becomes the expression, and the field list stays
  // empty.
  EXPECT_EQ(expr.Fields(), u"");
  // The lookup ignores case and returns the address of the stored item, not of a copy.
  EXPECT_EQ(defs.Find(u"byname"), &byName);
  TIndexDefs copy(nullptr);
  copy.Assign(defs);
  EXPECT_EQ(copy.Items(1).DescFields(), u"Datum");
  EXPECT_EQ(copy.Items(2).Options(), ixExpression);
}

TEST(CheckConstraints, ImportedConstraintAndDisplayName) {
  TCheckConstraints checks(nullptr);
  TCheckConstraint& check = checks.Add();
  check.SetImportedConstraint(u"Betrag > 0");
  // Without a name the constraint text serves as display name; once a name is set, it takes
  // precedence.
  EXPECT_EQ(check.DisplayName(), u"Betrag > 0");
  check.SetName(u"PositiveBetrag");
  EXPECT_EQ(check.DisplayName(), u"PositiveBetrag");
  TCheckConstraints copy(nullptr);
  copy.Assign(checks);
  EXPECT_EQ(copy.Items(0).ImportedConstraint(), u"Betrag > 0");
  EXPECT_EQ(copy.Items(0).Name(), u"PositiveBetrag");
}

}  // namespace
}  // namespace platform::data
