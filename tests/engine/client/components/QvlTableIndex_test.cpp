// The table component's index side on a real directory database: key
// searches on part of an index, the nearest record, ranges, master-detail
// links through a link field and through field lists (values only ever as
// literals), circular links, and named full-text indexes with their word
// filter.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/data/DataLinks.h"
#include "tests/engine/client/components/TableTestSupport.h"
#include "tests/platform/data/MemDataSet.h"
#include "tests/support/ExceptionMessage.h"

namespace engine::components {
namespace {
namespace table_index_test {

using platform::data::TDataSource;
using platform::data::TFieldType;
using platform::data::ixUnique;
using platform::rtl::EDatabaseError;
using platform::rtl::Variant;

using test_support::MessageOf;

// Each test works on tables that one component creates and another opens, so the checks read what
// the database stored. Row looks at the current record without moving, while Count walks to the
// end; a test that reads a record after Count has to position the cursor first.
class QvlTableIndexTest : public table_test_support::TTableDatabaseTest {
 protected:
  // "Abc": integers A, B, C with the index "ByABC" over all three, and the
  // rows (1,1,1), (1,2,1), (1,2,2), (2,1,1), (3,5,0) in another order.
  std::unique_ptr<TQvlTable> MakeAbc() {
    {
      // The inner scope destroys the creating component, so the one opened below is new and works
      // from the stored table, not from definitions left in these collections.
      auto table = NewTable(u"Abc");
      for (const char16_t* name : {u"A", u"B", u"C"}) table->FieldDefsQvl().Add(name, TQvlDataType::dtInteger, 0, false);
      table->IndexDefs().Add(u"ByABC", u"A;B;C", 0);
      table->CreateTable();
    }
    auto table = NewTable(u"Abc");
    table->Open();
    // Appended out of key order on purpose: (2,1,1) comes first here but (1,1,1) comes first in
    // the index, so a test can tell index order from insertion order.
    for (const auto& row : std::vector<std::vector<int32_t>>{{2, 1, 1}, {1, 2, 2}, {3, 5, 0}, {1, 1, 1}, {1, 2, 1}}) {
      table->AppendRecord({Variant(row[0]), Variant(row[1]), Variant(row[2])});
    }
    // The caller gets an open table with this index active; the key searches and ranges in the
    // tests below depend on it.
    table->SetIndexName(u"ByABC");
    return table;
  }
  static std::vector<int32_t> Row(TQvlTable& Table) {
    return {Table.FieldByName(u"A").AsInteger(), Table.FieldByName(u"B").AsInteger(),
            Table.FieldByName(u"C").AsInteger()};
  }
  // Walking from First to Eof counts only the records that the current range, filter or master
  // link lets through. The cursor ends behind the last record.
  static int32_t Count(platform::data::TDataSet& Table) {
    int32_t n = 0;
    for (Table.First(); !Table.Eof(); Table.Next()) ++n;
    return n;
  }
};

TEST_F(QvlTableIndexTest, FindKeySearchesOnTheGivenNumberOfIndexFields) {
  auto table = MakeAbc();
  // Two values are compared with the leading fields A and B only. (1,2,1) and (1,2,2) both match,
  // and the first in index order wins although (1,2,2) was appended earlier.
  ASSERT_TRUE(table->FindKey({Variant(1), Variant(2)}));
  EXPECT_EQ(Row(*table), (std::vector<int32_t>{1, 2, 1})) << "the first record with A = 1 and B = 2";
  ASSERT_TRUE(table->FindKey({Variant(3)}));
  EXPECT_EQ(Row(*table), (std::vector<int32_t>{3, 5, 0}));
  // An exact search without a match returns false; only a key with more values than the index has
  // fields raises an error, as the next check shows with four values against three.
  EXPECT_FALSE(table->FindKey({Variant(1), Variant(9)}));
  EXPECT_EQ(MessageOf([&] { table->FindKey({Variant(1), Variant(2), Variant(1), Variant(0)}); }),
            u"Active index has only 3 fields");
}

TEST_F(QvlTableIndexTest, KeySearchesNeedAnActiveIndex) {
  auto table = MakeAbc();
  table->SetIndexName(u"");
  EXPECT_EQ(MessageOf([&] { table->FindKey({Variant(1)}); }), u"This operation requires an active index.");
  // An unknown index name is refused by the assignment itself, not by the next search.
  EXPECT_EQ(MessageOf([&] { table->SetIndexName(u"Missing"); }), u"The index Missing does not exist");
}

TEST_F(QvlTableIndexTest, GotoNearestFindsTheNextKeyOrTheLastRecord) {
  auto table = MakeAbc();
  // After SetKey the field assignments fill a search key instead of changing a record. The key
  // (1,3) lies between (1,2,2) and (2,1,1), so the search lands on (2,1,1).
  table->SetKey();
  table->FieldByName(u"A").SetAsInteger(1);
  table->FieldByName(u"B").SetAsInteger(3);
  table->GotoNearest();
  // The search must also end key entry, or later field assignments would still go to the key.
  EXPECT_EQ(table->State(), platform::data::TDataSetState::dsBrowse);
  EXPECT_EQ(Row(*table), (std::vector<int32_t>{2, 1, 1}));
  table->FindNearest({Variant(9)});
  EXPECT_EQ(Row(*table), (std::vector<int32_t>{3, 5, 0})) << "past every key: the last record";
}

TEST_F(QvlTableIndexTest, RangesAreSetAppliedAndCancelled) {
  auto table = MakeAbc();
  // SetRange takes effect without a call to ApplyRange. Bounds with A alone cover every record
  // with that A, here the three with A = 1.
  table->SetRange({Variant(1)}, {Variant(1)});
  EXPECT_EQ(Count(*table), 3);
  table->First();
  EXPECT_EQ(Row(*table), (std::vector<int32_t>{1, 1, 1}));

  table->SetRangeStart();
  table->FieldByName(u"A").SetAsInteger(2);
  // From here the assignments go to the end key. The start key holds A = 2 only, so (2,1,1) is
  // inside although its B and C were never bounded below.
  table->SetRangeEnd();
  for (const char16_t* name : {u"A", u"B", u"C"}) table->FieldByName(name).SetAsInteger(3);
  table->ApplyRange();
  EXPECT_EQ(Count(*table), 1) << "(3,5,0) lies above the end (3,3,3)";
  // Editing, unlike SetRangeEnd, starts from the values already there: only B changes, the end
  // becomes (3,9,3), and (3,5,0) now falls inside.
  table->EditRangeEnd();
  table->FieldByName(u"B").SetAsInteger(9);
  table->ApplyRange();
  EXPECT_EQ(Count(*table), 2);

  // The end becomes (2,9,3), which drops (3,5,0). The count of 1 also proves that the start
  // survived: without it the three records with A = 1 would be counted too.
  table->EditRangeEnd();
  table->FieldByName(u"A").SetAsInteger(2);
  table->ApplyRange();
  EXPECT_EQ(Count(*table), 1) << "editing keeps the range start and the other end values";

  table->CancelRange();
  EXPECT_EQ(Count(*table), 5);
}

TEST_F(QvlTableIndexTest, ADetailFollowsItsMasterThroughALinkField) {
  {
    auto groups = NewTable(u"Groups");
    groups->FieldDefsQvl().Add(u"Id", TQvlDataType::dtAutoInc, 0, true);
    groups->FieldDefsQvl().Add(u"Name", TQvlDataType::dtWideString, 20, false);
    groups->CreateTable();
    auto items = NewTable(u"Items");
    items->FieldDefsQvl().Add(u"Title", TQvlDataType::dtWideString, 20, false);
    // For a link field the specification names the table it points to.
    items->FieldDefsQvl().Add(u"Grp", TQvlDataType::dtLink, 0, false).SetSpecification(u"Groups");
    items->CreateTable();
  }
  auto groups = NewTable(u"Groups");
  groups->Open();
  // The null Id leaves the number to the auto-increment. The items below refer to the two groups
  // as 1 and 2, in the order of these calls.
  groups->AppendRecord({Variant(), Variant(String(u"first"))});
  groups->AppendRecord({Variant(), Variant(String(u"second"))});
  auto items = NewTable(u"Items");
  items->Open();
  for (const auto& [title, group] : std::vector<std::pair<String, int32_t>>{{u"a", 1}, {u"b", 2}, {u"c", 1}, {u"d", 2}, {u"e", 2}}) {
    items->Append();
    items->FieldByName(u"Title").SetAsString(title);
    items->SetLinkData(items->FieldByName(u"Grp"), group);
    items->Post();
  }
  items->Close();

  TDataSource source;
  source.SetDataSet(groups.get());
  items->SetMasterSource(&source);
  // Only the detail field is named and no master field, since the link field itself identifies the
  // master record.
  items->SetDetailFields(u"Grp");
  items->Open();
  // Moving the master is enough to change the detail set: "first" owns a and c, "second" owns b, d
  // and e.
  groups->First();
  EXPECT_EQ(Count(*items), 2);
  groups->Next();
  EXPECT_EQ(Count(*items), 3);
}

// A master that is no engine data set: its values reach the detail as
// literals of the detail field's type.
TEST_F(QvlTableIndexTest, AFieldListLinkWritesMasterValuesAsLiterals) {
  {
    auto items = NewTable(u"Parts");
    items->FieldDefsQvl().Add(u"Grp", TQvlDataType::dtInteger, 0, false);
    // The commas separate three values, and the third contains quotes. It is a valid value of the
    // field that no record below uses.
    items->FieldDefsQvl().Add(u"Kind", TQvlDataType::dtEnum, 0, false).SetSpecification(u"a,b,x' or 'a'='a");
    items->FieldDefsQvl().Add(u"Label", TQvlDataType::dtWideString, 30, false);
    items->CreateTable();
    items->Open();
    items->AppendRecord({Variant(1), Variant(String(u"a")), Variant(String(u"one"))});
    items->AppendRecord({Variant(1), Variant(String(u"b")), Variant(String(u"two"))});
    items->AppendRecord({Variant::Null(), Variant(String(u"a")), Variant(String(u"none"))});
    // This label equals the master text used later. A correct literal therefore finds exactly one
    // record, while a quote that ended the literal early would let the condition match all four.
    items->AppendRecord({Variant(2), Variant(String(u"b")), Variant(String(u"x' or 'a'='a"))});
  }
  platform::data::test::TMemDataSet master(
      {{u"Grp", TFieldType::ftInteger}, {u"Text", TFieldType::ftWideString, 30}});
  master.Open();
  master.AppendRecord({Variant(1), Variant(String(u"x' or 'a'='a"))});
  master.AppendRecord({Variant::Null(), Variant(String(u"1 or 1=1"))});
  master.First();
  TDataSource source;
  source.SetDataSet(&master);

  auto items = NewTable(u"Parts");
  items->SetMasterSource(&source);
  // No detail field is named here, so Grp serves for both sides of the link.
  items->SetMasterFields(u"Grp");
  items->Open();
  EXPECT_EQ(Count(*items), 2);
  // The second master record has a null Grp. A comparison with = would match nothing in SQL logic,
  // yet the item with the null Grp has to be found.
  master.Next();
  EXPECT_EQ(Count(*items), 1) << "a null master value: IS NULL";
  items->First();
  EXPECT_EQ(items->FieldByName(u"Label").AsString(), u"none");

  // A text that would change the condition's meaning matches no record.
  items->Close();
  master.First();
  items->SetMasterFields(u"Text");
  items->SetDetailFields(u"Label");
  items->Open();
  EXPECT_EQ(Count(*items), 1) << "only the record whose label is the very text";
  items->Close();
  items->SetDetailFields(u"Kind");
  items->Open();
  // The text is a known value of Kind but no record holds it, so an intact literal gives zero and
  // a broken one would give records.
  EXPECT_EQ(Count(*items), 0);
  items->Close();

  // A text for an integer field is refused, never written into the condition.
  master.Next();
  items->SetDetailFields(u"Grp");
  // The error comes from Open; assigning the detail field beforehand, outside the checked call,
  // raises nothing.
  EXPECT_EQ(MessageOf([&] { items->Open(); }), u"Cannot use this field type for master-detail relationship");
}

TEST_F(QvlTableIndexTest, AFailedIndexCreationRestoresActiveAndTheProgressOwner) {
  // The temporary component creates and fills the table and is gone at the end of this statement,
  // so the table is closed when AddIndex starts.
  MakeAbc()->Close();
  auto table = NewTable(u"Abc");
  EXPECT_THROW(table->AddIndex(u"ByNothing", u"Nothing", 0), EDatabaseError);
  EXPECT_FALSE(table->Active()) << "opened for the duration only";
  // The progress owner is a per-thread reference to a component. It has to be cleared on the error
  // path too, or it could outlive the component it names.
  EXPECT_EQ(ThreadProgressOwner(), nullptr);
  // The last argument lists the descending fields, as the check of DescFields below confirms.
  table->AddIndex(u"ByC", u"C", 0, u"C");
  EXPECT_FALSE(table->Active());
  table->IndexDefs().Update();
  auto* def = table->IndexDefs().Find(u"ByC");
  ASSERT_NE(def, nullptr) << "the definitions are read again";
  EXPECT_EQ(def->DescFields(), u"C");
  // The name may carry the index file extension; the index removed is still "ByC".
  table->DeleteIndex(u"ByC.qvli");
  table->IndexDefs().Update();
  EXPECT_EQ(table->IndexDefs().Find(u"ByC"), nullptr);
}

TEST_F(QvlTableIndexTest, GotoCurrentFollowsAnotherComponentOnTheSameTable) {
  auto table = MakeAbc();
  ASSERT_TRUE(table->FindKey({Variant(2)}));
  auto other = NewTable(u"Abc");
  other->Open();
  // The other component has no index selected, so it must end up on the same record without
  // sharing the search key or the order of the first.
  other->GotoCurrent(*table);
  EXPECT_EQ(Row(*other), (std::vector<int32_t>{2, 1, 1}));
  {
    auto docs = NewTable(u"Docs");
    docs->FieldDefsQvl().Add(u"Body", TQvlDataType::dtWideString, 80, false);
    docs->CreateTable();
  }
  auto docs = NewTable(u"Docs");
  docs->Open();
  EXPECT_EQ(MessageOf([&] { docs->GotoCurrent(*table); }), u"Source and destination tables are incompatible");
}

TEST_F(QvlTableIndexTest, ACircularLinkIsRefused) {
  auto first = NewTable(u"Abc");
  auto second = NewTable(u"Abc");
  TDataSource firstSource;
  firstSource.SetDataSet(first.get());
  TDataSource secondSource;
  secondSource.SetDataSet(second.get());
  // This link makes first the master of second. The assignment checked next would close the loop;
  // neither component is open, so the check works on the links alone.
  second->SetMasterSource(&firstSource);
  EXPECT_EQ(MessageOf([&] { first->SetMasterSource(&secondSource); }),
            u"Zirkuläre Datenverbindungen sind nicht erlaubt");
  // The refused assignment must leave no half-made link behind.
  EXPECT_EQ(first->MasterSource(), nullptr);
}

TEST_F(QvlTableIndexTest, ANamedFullTextIndexFiltersByWords) {
  {
    auto table = NewTable(u"Docs");
    table->FieldDefsQvl().Add(u"Body", TQvlDataType::dtWideString, 80, false);
    table->CreateTable();
    table->Open();
    for (const char16_t* body : {u"red apple pie", u"green pear", u"apple juice", u"blue sky"}) {
      table->AppendRecord({Variant(String(body))});
    }
  }
  {
    auto words = NewTable(u"Words");
    words->FieldDefsQvl().Add(u"Word", TQvlDataType::dtWideString, 40, false);
    words->FieldDefsQvl().Add(u"Id", TQvlDataType::dtAutoInc, 0, true);
    words->IndexDefs().Add(u"ByWord", u"Word", 0);
    words->CreateTable();
    // The dictionary is opened on the database itself, so it stays open after the component of
    // this block is destroyed. A result above zero counts as success.
    ASSERT_GT(Database.OpenTable(u"Words", u"", false, kAllAccessRights, TQvlFlushMode::tfmDefault), 0);
  }
  auto table = NewTable(u"Docs");
  table->AddFulltextIndex2(u"Words", u"Body", u"Words", u"");
  EXPECT_FALSE(table->Active()) << "opened for the duration";
  table->FulltextIndexDefs().Update();
  ASSERT_EQ(table->FulltextIndexDefs().Count(), 1);
  EXPECT_EQ(table->FulltextIndexDefs().Items(0).Name(), u"Words");
  EXPECT_EQ(table->FulltextIndexDefs().Items(0).Fields(), u"Body");

  table->Open();
  table->SetFulltextIndexName(u"Words");
  // The word filter works together with Filtered: "apple" occurs in two of the four bodies, and
  // switching Filtered off brings all four back with the word still set.
  table->SetWordFilter(u"apple");
  table->SetFiltered(true);
  EXPECT_EQ(Count(*table), 2);
  table->SetFiltered(false);
  EXPECT_EQ(Count(*table), 4);

  EXPECT_NO_THROW(table->DeleteFulltextIndex(u"Unknown")) << "an unknown name is ignored";
  table->DeleteFulltextIndex(u"Words");
  table->FulltextIndexDefs().Update();
  EXPECT_EQ(table->FulltextIndexDefs().Count(), 0);
}

TEST_F(QvlTableIndexTest, AKeywordFullTextIndexRefusesAFieldListItCannotHold) {
  for (const char16_t* name : {u"Docs", u"Words"}) {
    auto table = NewTable(name);
    table->FieldDefsQvl().Add(u"Body", TQvlDataType::dtWideString, 40, false);
    table->CreateTable();
  }
  auto words = NewTable(u"Words");
  words->Open();
  auto table = NewTable(u"Docs");
  table->Open();
  table->SetFullTextTable(words.get());
  String fields;
  // Ten names of 7 characters and thirty of 8, commas included, make 310 characters, well over
  // 257. None of these fields exists in the table, so the length is refused before the names
  // matter.
  for (int i = 0; i < 40; ++i) fields += u"Field" + platform::rtl::IntToStr(i) + u",";
  EXPECT_EQ(MessageOf([&] { table->UpdateFulltextIndex(fields, u"Id", u"", 100); }),
            u"The field list of the full-text index does not fit in 257 characters")
      << "a cut list would index other fields than those named";
}

}  // namespace table_index_test
}  // namespace
}  // namespace engine::components
