// The table component on a real directory database: tables created from
// the definition collections read back the same definitions, the index
// names that creation leaves to the engine, definition errors refused before
// the engine, levels, restructuring across level 4 and 5 with calculated
// fields, many long index names, maintenance and the database check.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/StringList.h"
#include "tests/engine/client/components/TableTestSupport.h"
#include "tests/support/ExceptionMessage.h"

namespace engine::components {
namespace {
namespace table_test {

using platform::data::ixDescending;
using platform::data::ixExpression;
using platform::data::ixPrimary;
using platform::data::ixUnique;
using platform::rtl::EDatabaseError;
using platform::rtl::StringToUtf8;
using platform::rtl::Variant;

using test_support::MessageOf;

// Tables are defined and created by one component and examined through another, so the definitions
// compared are those that the engine stored. The two helpers create the tables that several tests
// share: MakeDictionary leaves its table open on the database for a full-text index, while
// MakeSimple only creates one and leaves opening it to the test.
class QvlTableTest : public table_test_support::TTableDatabaseTest {
 protected:
  // The dictionary table "Words" of named full-text indexes, open.
  void MakeDictionary() {
    auto words = NewTable(u"Words");
    words->FieldDefsQvl().Add(u"Word", TQvlDataType::dtWideString, 40, false);
    words->FieldDefsQvl().Add(u"Id", TQvlDataType::dtAutoInc, 0, true);
    words->IndexDefs().Add(u"ByWord", u"Word", 0);
    words->CreateTable();
    // The component above dies with this function, so the dictionary is held open by the database
    // instead. A failed assertion here ends only this helper; the calling test runs on.
    ASSERT_GT(Database.OpenTable(u"Words", u"", false, kAllAccessRights, TQvlFlushMode::tfmDefault), 0);
  }
  // A table Name of the given level with an auto-increment "Id", a wide
  // string "Name" and an integer "Amount", created from the collections.
  void MakeSimple(const String& Name, int32_t Level = 6) {
    auto table = NewTable(Name);
    // Without an explicit level the table gets level 6. Tests append records in the field order
    // below and pass null for Id, so the order of the Add calls matters to them.
    table->SetTableLevel(Level);
    table->FieldDefsQvl().Add(u"Id", TQvlDataType::dtAutoInc, 0, true);
    table->FieldDefsQvl().Add(u"Name", TQvlDataType::dtWideString, 30, false);
    table->FieldDefsQvl().Add(u"Amount", TQvlDataType::dtInteger, 0, false);
    table->CreateTable();
  }
};

TEST_F(QvlTableTest, ALevelSixTableCreatedFromTheCollectionsReadsBackTheSameDefinitions) {
  {
    auto table = NewTable(u"Orders");
    TQvlFieldDefs& fields = table->FieldDefsQvl();
    fields.Add(u"Id", TQvlDataType::dtAutoInc, 0, true);
    // This overload takes a collation name; it reads back as the field's specification.
    fields.Add(u"Code", TQvlDataType::dtWideString, 12, u"Quorvel_CS", true);
    fields.Add(u"Kind", TQvlDataType::dtEnum, 0, false).SetSpecification(u"small,medium,large");
    fields.Add(u"Price", TQvlDataType::dtFloat, 0, false).SetPrecision(2);
    fields.Add(u"Amount", TQvlDataType::dtInteger, 0, false);
    fields.Add(u"Day", TQvlDataType::dtDate, 0, false);
    fields.Add(u"Note", TQvlDataType::dtMemo, 0, false);
    // A calculated field has an expression instead of stored input. Its text has to survive the
    // round trip unchanged.
    fields.Add(u"Twice", TQvlDataType::dtInteger, 0, false).SetCalcExpression(u"Amount * 2");
    auto& indexes = table->IndexDefs();
    indexes.Add(u"ByCode", u"Code", ixUnique);
    auto& byKind = indexes.Add(u"ByKindPrice", u"Kind;Price", 0);
    // Only Price descends; Kind stays ascending. A name given here must also be in the index's
    // field list.
    byKind.SetDescFields(u"Price");
    indexes.Add(u"ByDay", u"Day", 0);
    auto& check = table->Constraints().Add();
    check.SetName(u"AmountPositive");
    check.SetImportedConstraint(u"Amount > 0");
    table->CreateTable();
  }
  auto table = NewTable(u"Orders");
  table->Open();
  TQvlFieldDefs& fields = table->FieldDefsQvl();
  // This has to be fatal: the loop below uses the field number as an index into an array of eight
  // cases and would read past its end if there were more fields.
  ASSERT_EQ(fields.Count(), 8);
  // A Size of 0 and a null Specification mean "not compared", not "expected to be empty".
  struct TFieldCase {
    const char16_t* Name;
    TQvlDataType Type;
    int32_t Size;
    bool Required;
    const char16_t* Specification;
  };
  const TFieldCase expected[] = {
      // An auto-increment field is never null; it reads as required only when special.
      {u"Id", TQvlDataType::dtAutoInc, 0, false, nullptr},
      {u"Code", TQvlDataType::dtWideString, 12, true, u"Quorvel_CS"},
      {u"Kind", TQvlDataType::dtEnum, 40, false, u"small,medium,large"},
      {u"Price", TQvlDataType::dtFloat, 0, false, nullptr},
      {u"Amount", TQvlDataType::dtInteger, 0, false, nullptr},
      {u"Day", TQvlDataType::dtDate, 0, false, nullptr},
      {u"Note", TQvlDataType::dtMemo, 0, false, nullptr},
      {u"Twice", TQvlDataType::dtInteger, 0, false, nullptr},
  };
  for (int32_t i = 0; i < fields.Count(); ++i) {
    const TFieldCase& c = expected[i];
    TQvlFieldDef& def = fields.Items(i);
    EXPECT_EQ(def.Name(), c.Name);
    EXPECT_EQ(def.DataTypeQvl(), c.Type) << StringToUtf8(c.Name);
    // Kind was defined with size 0 but reads back as 40, so the sizes to expect are those the
    // engine reports, not those given at creation.
    if (c.Size > 0) {
      EXPECT_EQ(def.Size(), c.Size) << StringToUtf8(c.Name);
    }
    EXPECT_EQ(def.Required(), c.Required) << StringToUtf8(c.Name);
    if (c.Specification != nullptr) {
      EXPECT_EQ(def.Specification(), c.Specification) << StringToUtf8(c.Name);
    }
  }
  // The definitions come back in creation order, so 3 is Price and 7 is Twice.
  EXPECT_EQ(fields.Items(3).Precision(), 2);
  EXPECT_EQ(fields.Items(7).CalcExpression(), u"Amount * 2");

  auto& indexes = table->IndexDefs();
  auto* byCode = indexes.Find(u"ByCode");
  ASSERT_NE(byCode, nullptr);
  EXPECT_EQ(byCode->Fields(), u"Code");
  // Only the unique bit is tested here, so other option bits may be set; the next test compares
  // the options as a whole.
  EXPECT_NE(byCode->Options() & ixUnique, 0);
  auto* byKind = indexes.Find(u"ByKindPrice");
  ASSERT_NE(byKind, nullptr);
  EXPECT_EQ(byKind->Fields(), u"Kind;Price");
  EXPECT_EQ(byKind->DescFields(), u"Price");
  EXPECT_EQ(byKind->Options() & ixUnique, 0);
  auto* byDay = indexes.Find(u"ByDay");
  ASSERT_NE(byDay, nullptr);
  EXPECT_EQ(byDay->Fields(), u"Day");

  ASSERT_EQ(table->Constraints().Count(), 1);
  EXPECT_EQ(table->Constraints().Items(0).Name(), u"AmountPositive");
  EXPECT_EQ(table->Constraints().Items(0).ImportedConstraint(), u"Amount > 0");
  EXPECT_EQ(table->TableLevel(), 6);
  // No collation was set on the table at creation, yet a name is reported for it.
  EXPECT_EQ(table->Collation().empty(), false);
}

// The index, full-text and foreign-key definitions come from the relation,
// also while the table is closed.
TEST_F(QvlTableTest, IndexFullTextAndForeignKeyDefinitionsReadBackFromTheRelation) {
  {
    auto groups = NewTable(u"Groups");
    groups->FieldDefsQvl().Add(u"GNo", TQvlDataType::dtInteger, 0, true);
    // The foreign key below refers to GNo, which this primary index makes unique in the parent.
    groups->IndexDefs().Add(u"Primary", u"GNo", ixPrimary | ixUnique);
    groups->CreateTable();
  }
  // A foreign key's parent is open.
  ASSERT_GT(Database.OpenTable(u"Groups", u"", false, kAllAccessRights, TQvlFlushMode::tfmDefault), 0);
  MakeDictionary();
  {
    auto table = NewTable(u"Items");
    table->FieldDefsQvl().Add(u"Code", TQvlDataType::dtWideString, 12, true);
    table->FieldDefsQvl().Add(u"Grp", TQvlDataType::dtInteger, 0, false);
    table->FieldDefsQvl().Add(u"Price", TQvlDataType::dtFloat, 0, false);
    table->FieldDefsQvl().Add(u"Note", TQvlDataType::dtWideString, 60, false);
    table->IndexDefs().Add(u"ByCode", u"Code", ixUnique);
    // Add returns the new definition, so the descending field can be set in the same statement.
    table->IndexDefs().Add(u"ByGrpPrice", u"Grp;Price", 0).SetDescFields(u"Price");
    // An expression index has no field list; its key comes from the expression, and the option
    // marks it as such.
    auto& upper = table->IndexDefs().Add(u"ByUpper", u"", ixExpression);
    upper.SetExpression(u"Upper(Code)");
    auto& words = table->FulltextIndexDefs().Add();
    words.SetName(u"Words");
    words.SetFields(u"Code;Note");
    words.SetDictionary(u"Words");
    // The order is parent table, parent field, child field, update action, delete action. The two
    // actions differ so that a swap would show up when they are read back.
    auto& key = table->ForeignKeyDefs().Add(u"Groups", u"GNo", u"Grp", TQvlForeignKeyAction::tiaCascade,
                                            TQvlForeignKeyAction::tiaSetNull);
    key.SetName(u"ToGroup");
    table->CreateTable();
  }
  auto table = NewTable(u"Items");
  auto& indexes = table->IndexDefs();
  // The component is never opened in this test. Update has to fetch the definitions without
  // leaving the table open, which the last check confirms.
  indexes.Update();
  struct TIndexCase {
    const char16_t* Name;
    const char16_t* Fields;
    const char16_t* DescFields;
    const char16_t* Expression;
    platform::data::TIndexOptions Options;
  };
  // Each index shows a different combination, and an unused part must come back empty. The options
  // are compared exactly, so an extra bit fails the test.
  const TIndexCase cases[] = {
      {u"ByCode", u"Code", u"", u"", ixUnique},
      {u"ByGrpPrice", u"Grp;Price", u"Price", u"", 0},
      {u"ByUpper", u"", u"", u"Upper(Code)", ixExpression},
  };
  for (const TIndexCase& c : cases) {
    auto* def = indexes.Find(c.Name);
    ASSERT_NE(def, nullptr) << StringToUtf8(c.Name);
    EXPECT_EQ(def->Fields(), c.Fields) << StringToUtf8(c.Name);
    EXPECT_EQ(def->DescFields(), c.DescFields) << StringToUtf8(c.Name);
    EXPECT_EQ(def->Expression(), c.Expression) << StringToUtf8(c.Name);
    EXPECT_EQ(def->Options(), c.Options) << StringToUtf8(c.Name);
  }
  auto& fullText = table->FulltextIndexDefs();
  fullText.Update();
  ASSERT_EQ(fullText.Count(), 1);
  EXPECT_EQ(fullText.Items(0).Name(), u"Words");
  EXPECT_EQ(fullText.Items(0).Fields(), u"Code;Note");
  // Table names are compared without regard to case, unlike the field lists and index names around
  // them.
  EXPECT_TRUE(platform::rtl::SameText(fullText.Items(0).Dictionary(), u"Words"));
  auto& keys = table->ForeignKeyDefs();
  keys.Update();
  ASSERT_EQ(keys.Count(), 1);
  EXPECT_EQ(keys.Items(0).Name(), u"ToGroup");
  EXPECT_TRUE(platform::rtl::SameText(keys.Items(0).ParentTableName(), u"Groups"));
  EXPECT_EQ(keys.Items(0).ParentFields(), u"GNo");
  EXPECT_EQ(keys.Items(0).ChildFields(), u"Grp");
  EXPECT_EQ(keys.Items(0).UpdateAction(), TQvlForeignKeyAction::tiaCascade);
  EXPECT_EQ(keys.Items(0).DeleteAction(), TQvlForeignKeyAction::tiaSetNull);
  EXPECT_FALSE(table->Active());
}

TEST_F(QvlTableTest, CreationLeavesEngineAndSystemIndexNamesToTheEngine) {
  {
    auto table = NewTable(u"Skips");
    table->FieldDefsQvl().Add(u"Name", TQvlDataType::dtWideString, 20, false);
    table->FieldDefsQvl().Add(u"Amount", TQvlDataType::dtInteger, 0, false);
    // All but "Made" follow patterns the engine or the system uses for its own indexes. They are
    // left out of the creation without an error, so CreateTable still succeeds.
    for (const char16_t* name : {u"Made", u"Plain.in3", u"Plain.ID", u"x.inr", u"SYS_Order"}) {
      table->IndexDefs().Add(name, u"Name", 0);
    }
    // Differs from "Plain.in3" only in the digit, which marks the edge of the pattern: this one is
    // an ordinary name and has to be created.
    table->IndexDefs().Add(u"Plain.in0", u"Amount", 0);
    table->CreateTable();
  }
  auto table = NewTable(u"Skips");
  platform::rtl::TStringList names;
  // Names are read through a component that was not opened by the test.
  table->GetIndexNames(names);
  std::vector<String> made;
  for (size_t i = 0; i < names.Count(); ++i) made.push_back(names[i]);
  EXPECT_NE(std::find(made.begin(), made.end(), u"Made"), made.end());
  EXPECT_NE(std::find(made.begin(), made.end(), u"Plain.in0"), made.end()) << "0 is no engine index digit";
  // Skipped names must be absent from the list, since the absence of an error at creation says
  // nothing about them.
  for (const char16_t* skipped : {u"Plain.in3", u"Plain.ID", u"x.inr", u"SYS_Order"}) {
    EXPECT_EQ(std::find(made.begin(), made.end(), skipped), made.end()) << StringToUtf8(skipped);
  }
}

TEST_F(QvlTableTest, DefinitionErrorsAreRefusedBeforeTheEngine) {
  struct TCase {
    TQvlDataType Type;
    const char16_t* Message;
  };
  const TCase cases[] = {
      {TQvlDataType::dtEnum, u"Enumeration field must specify enumeration values in Specification property."},
      {TQvlDataType::dtLink, u"Link and relation fields must specify linked table in Specification property."},
      {TQvlDataType::dtRelation, u"Link and relation fields must specify linked table in Specification property."},
      {TQvlDataType::dtUnknown, u"Data type of field Bad is not available with Quorvel tables."},
  };
  for (const TCase& c : cases) {
    auto table = NewTable(u"Refused");
    // A valid field comes first, so the refusal shows that one bad definition stops the whole
    // table and not just its own field.
    table->FieldDefsQvl().Add(u"Name", TQvlDataType::dtWideString, 20, false);
    table->FieldDefsQvl().Add(u"Bad", c.Type, 0, false);
    EXPECT_EQ(MessageOf([&] { table->CreateTable(); }), c.Message);
    // No table may be left behind by a refused creation.
    EXPECT_FALSE(table->Exists()) << "the engine was never asked";
  }
}

TEST_F(QvlTableTest, TableLevelTakesOneToSix) {
  // The component has neither a database nor a table name: the range of the level is checked by
  // the setter alone.
  TQvlTable table;
  for (int32_t level : {0, 7, -1}) {
    EXPECT_THROW(table.SetTableLevel(level), EDatabaseError) << level;
    // A refused value leaves the previous level in place, here the initial 6.
    EXPECT_EQ(table.TableLevel(), 6);
  }
  for (int32_t level : {1, 4, 6}) {
    table.SetTableLevel(level);
    EXPECT_EQ(table.TableLevel(), level);
  }
}

TEST_F(QvlTableTest, TextsThatWouldBeCutAreRefused) {
  auto table = NewTable(u"Long");
  table->FieldDefsQvl().Add(u"Amount", TQvlDataType::dtInteger, 0, false);
  auto& check = table->Constraints().Add();
  check.SetName(u"Huge");
  // 15 characters, 250 digits and 4 more make 269, over the limit of 255. Cutting the text would
  // store a different condition, so the creation is refused as a whole.
  check.SetImportedConstraint(u"Amount > 0 and " + String(250, u'1') + u" > 0");
  EXPECT_EQ(MessageOf([&] { table->CreateTable(); }), u"Check condition of \"Huge\" is longer than 255 characters");
  EXPECT_FALSE(table->Exists());
}

TEST_F(QvlTableTest, TheDatabaseCheckOpensItsResultTable) {
  MakeSimple(u"Checked");
  auto checked = NewTable(u"Checked");
  checked->Open();
  // The result component starts without a table name; the check gives it one and opens it.
  auto result = NewTable(u"");
  Database.Check(*checked, *result);
  EXPECT_TRUE(result->Active());
  EXPECT_FALSE(result->TableName().empty());
  EXPECT_GT(result->FieldCount(), 0);
}

TEST_F(QvlTableTest, AlteringSixToFourNeedsTheMarkerAndFourToSixAddsIt) {
  {
    auto table = NewTable(u"Calc");
    table->FieldDefsQvl().Add(u"Amount", TQvlDataType::dtInteger, 0, false);
    table->FieldDefsQvl().Add(u"Twice", TQvlDataType::dtInteger, 0, false).SetCalcExpression(u"Amount * 2");
    table->CreateTable();
  }
  auto table = NewTable(u"Calc");
  table->Open();
  // On an open table this sets the level wanted by the next AlterTable; the stored table changes
  // only then.
  table->SetTableLevel(4);
  // The expression was written for level 6, and a table of level 4 needs QuorvelPL. There is no
  // automatic translation, so the alteration stops with an error that names the table and the
  // field.
  EXPECT_EQ(MessageOf([&] { table->AlterTable(); }),
            u"Altering table Calc: Expression for calculated field \"Twice\" can not be translated to QuorvelPL. "
            u"Translate it manually, prefix it with \"@\" and try again");
  // The failed alteration must leave the component open and usable, as the second attempt below
  // relies on it.
  EXPECT_TRUE(table->Active());

  // The marker says that the text is already QuorvelPL and can be taken over as it stands. It
  // belongs to the request, not to the stored expression.
  table->FieldDefsQvl().Items(1).SetCalcExpression(u"@$Amount * 2");
  // The target level is set again after the failed attempt, before the new one starts.
  table->SetTableLevel(4);
  table->AlterTable();
  EXPECT_EQ(table->TableLevel(), 4);
  EXPECT_EQ(table->FieldDefsQvl().Items(1).CalcExpression(), u"$Amount * 2") << "stored without the marker";

  // On the way up the marker is added without the caller's help, and the expression still reads
  // the same as at level 4.
  table->SetTableLevel(6);
  table->AlterTable();
  EXPECT_EQ(table->TableLevel(), 6);
  EXPECT_EQ(table->FieldDefsQvl().Items(1).CalcExpression(), u"$Amount * 2") << "the engine shows it without its marker";
}

TEST_F(QvlTableTest, AlteringFourToSixRefusesACalculationWithNoRoomForTheMarker) {
  {
    auto table = NewTable(u"CalcLong");
    table->SetTableLevel(4);
    table->FieldDefsQvl().Add(u"Amount", TQvlDataType::dtInteger, 0, false);
    // At level 4 the expression is QuorvelPL without a marker.
    table->FieldDefsQvl().Add(u"Twice", TQvlDataType::dtInteger, 0, false).SetCalcExpression(u"$Amount * 2");
    table->CreateTable();
  }
  auto table = NewTable(u"CalcLong");
  table->Open();
  // The expression has 11 characters and the 244 spaces bring it to 255. The marker would make it
  // 256, so there is no room for it, and one character less would be enough. Spaces leave the
  // calculation itself unchanged.
  table->FieldDefsQvl().Items(1).SetCalcExpression(u"$Amount * 2" + String(244, u' '));
  table->SetTableLevel(6);
  EXPECT_EQ(MessageOf([&] { table->AlterTable(); }),
            u"Altering table CalcLong: Expression for calculated field \"Twice\" is too long to add the necessary "
            u"\"@\" marker. Make it one character shorter");
}

TEST_F(QvlTableTest, ThirtyUniqueKeysWithLongNamesSurviveAnAlteration) {
  const int32_t count = 30;
  // The number starts at 10 so that it has two digits for each of the 30 keys, which keeps all
  // names equally long. 30 names of 39 characters are 1,170 characters even without separators.
  auto nameOf = [](int32_t i) {
    // 39 characters each: the list of names is longer than 1,023.
    String name = u"UniqueKeyOverAVeryLongFieldNameNumber" + platform::rtl::IntToStr(10 + i);
    return name;
  };
  {
    auto table = NewTable(u"Keys");
    for (int32_t i = 0; i < count; ++i) {
      table->FieldDefsQvl().Add(u"F" + platform::rtl::IntToStr(i), TQvlDataType::dtInteger, 0, false);
      // Each key covers a field of its own, so a lost or mixed-up index can be found by its name.
      table->IndexDefs().Add(nameOf(i), u"F" + platform::rtl::IntToStr(i), ixUnique);
    }
    ASSERT_EQ(nameOf(0).size(), 39u);
    table->CreateTable();
  }
  auto table = NewTable(u"Keys");
  table->IndexDefs().Update();
  EXPECT_EQ(table->IndexDefs().Count(), count) << "every name, though the list is longer than 1,023 characters";
  table->Open();
  // A single added field is enough to make AlterTable restructure the table, and all 30 keys have
  // to come through that.
  table->FieldDefsQvl().Add(u"Extra", TQvlDataType::dtInteger, 0, false);
  table->AlterTable();
  // Closing and opening again makes the checks below look at the stored table rather than at the
  // collections that were just used for the alteration.
  table->Close();
  table->Open();
  int32_t unique = 0;
  for (int32_t i = 0; i < count; ++i) {
    auto* def = table->IndexDefs().Find(nameOf(i));
    // Fatal, because the next lines use the definition; the number shows which key is missing.
    ASSERT_NE(def, nullptr) << i;
    EXPECT_NE(def->Options() & ixUnique, 0) << i;
    unique += (def->Options() & ixUnique) != 0 ? 1 : 0;
  }
  EXPECT_EQ(unique, count);
  EXPECT_NE(table->FindField(u"Extra"), nullptr);
}

TEST_F(QvlTableTest, MaintenanceRenamesEmptiesAndDeletes) {
  MakeSimple(u"Work");
  auto table = NewTable(u"Work");
  EXPECT_TRUE(table->Exists());
  // The short name is the table name in upper case, while the file name keeps the case as given.
  EXPECT_EQ(table->ShortName(), u"WORK");
  EXPECT_EQ(table->TableFileName(), Folder.Dir + u"db/Work.qvlt");
  table->Open();
  // The null leaves Id to the auto-increment.
  for (int32_t i = 0; i < 3; ++i) table->AppendRecord({Variant(), Variant(String(u"n")), Variant(i)});
  EXPECT_EQ(table->RecordCount(), 3);
  // Emptying removes the records but keeps the table, and it works while the component has it
  // open.
  table->EmptyTable();
  EXPECT_EQ(table->RecordCount(), 0);
  table->Close();

  // A name with a directory is refused with an error, and the table keeps its old name, so the
  // next rename still starts from "Work".
  EXPECT_EQ(MessageOf([&] { table->RenameTable(u"sub/Other"); }), u"Renaming a table cannot move it. Omit directory");
  table->RenameTable(u"Other");
  // The component follows the rename, so Exists and DeleteTable below act on the new name.
  EXPECT_EQ(table->TableName(), u"Other");
  EXPECT_TRUE(table->Exists());
  // A fresh component under the old name proves that the table was renamed and not copied.
  EXPECT_FALSE(NewTable(u"Work")->Exists());
  table->DeleteTable();
  EXPECT_FALSE(table->Exists());
}

TEST_F(QvlTableTest, AnEmptyTableNameIsRefusedWithTheComponentName) {
  // Built directly, because this test needs a component name but no table name. The message quotes
  // the component name, as there is no table name to report.
  TQvlTable table;
  table.SetName(u"Orders");
  table.SetDatabaseName(u"TableDb");
  EXPECT_EQ(MessageOf([&] { table.Open(); }), u"No table name defined for \"Orders\".");
}

TEST_F(QvlTableTest, DeleteAllDeletesTheFilteredRecordsOnly) {
  MakeSimple(u"Mass");
  auto table = NewTable(u"Mass");
  table->Open();
  for (int32_t i = 0; i < 6; ++i) table->AppendRecord({Variant(), Variant(String(u"n")), Variant(i)});
  // The amounts run from 0 to 5, so the filter leaves 3, 4 and 5 for DeleteAll. The filter text
  // works here without a call to SetFiltered.
  table->SetFilterText(u"Amount >= 3");
  table->DeleteAll();
  // The filter has to go before counting, or the surviving records 0, 1 and 2 would stay hidden.
  table->SetFilterText(u"");
  EXPECT_EQ(table->RecordCount(), 3);
  table->First();
  // The count alone would not show which half was deleted; the first remaining record does.
  EXPECT_EQ(table->FieldByName(u"Amount").AsInteger(), 0);
}

TEST_F(QvlTableTest, LocksAreTakenAndGivenBack) {
  MakeSimple(u"Locked");
  auto table = NewTable(u"Locked");
  table->Open();
  // There is no expectation in this test: it passes when none of the four calls throws. Each lock
  // is given back with the same type before the next one is taken.
  table->LockTable(TQvlLockType::tltWriteLock);
  table->UnlockTable(TQvlLockType::tltWriteLock);
  table->LockTable(TQvlLockType::tltTotalLock);
  table->UnlockTable(TQvlLockType::tltTotalLock);
}

}  // namespace table_test
}  // namespace
}  // namespace engine::components
