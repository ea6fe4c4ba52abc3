// The accessor set: adding and deleting accessors, the vector of indexes,
// populating from the catalog and saving its state on the value stack.
#include <gtest/gtest.h>

#include "engine/tables/access/QvlAccessor.h"
#include "tests/engine/tables/catalog/CatalogTestSupport.h"

namespace engine::catalog_test {
namespace {

// Three open tables A, B and C at indexes 1, 2 and 3.
class AccessorSetTest : public CatalogTest {
 protected:
  void SetUp() override {
    const String db = Folder.Dir + u"db";
    ASSERT_EQ(S.Session->CreateDatabase(TQvlDatabaseType::dbtDbDirectory, db, TQvlManagementLevel::tmlUnmanaged,
                                        TQvlEncryptionMethod::temNone, String()),
              0);
    ASSERT_EQ(S.Open(db), 0);
    // The tables are opened in this order in an empty catalog, so they get the indexes 1, 2 and 3
    // that the tests use as plain numbers.
    for (const char16_t* name : {u"A", u"B", u"C"}) {
      ASSERT_EQ(CreateOrders(S.Catalog(), name), 0) << S.LastError();
      ASSERT_GT(S.Catalog().TryOpenTable(name, String(), kQvlRightsAccess, true, false), 0) << S.LastError();
    }
  }
  // Makes a further accessor on an open relation, besides the one in the catalog's own set. The
  // caller owns it until AddAccessor takes it over.
  std::unique_ptr<TQvlAccessor> Accessor(TQvlRltnIdx Idx) {
    return std::make_unique<TQvlAccessor>(S.Catalog().GetRelation(Idx), u"Test");
  }
  // Copies the first Count entries, also those past the held accessors, so that a test can see
  // what follows the last index.
  std::vector<TQvlRltnIdx> Vector(const TQvlAccessorSet& Set, size_t Count) {
    return {Set.RltnIdxVector().Items.begin(), Set.RltnIdxVector().Items.begin() + static_cast<ptrdiff_t>(Count)};
  }

  TLocal S;
};

TEST_F(AccessorSetTest, DeletingTheFirstOfThreeMovesTheOthersUp) {
  TQvlAccessorSet set(&S.Catalog(), false);
  set.AddAccessor(Accessor(2));
  set.AddAccessor(Accessor(3));
  set.AddAccessor(Accessor(1));
  EXPECT_EQ(set.PrimaryRltnIdx(), 2) << "the first accessor of an empty set";
  EXPECT_EQ(set.AccessorCount(), 3);
  // Entries keep the order of adding, not of the indexes. The fourth position was never filled and
  // reads -1.
  EXPECT_EQ(Vector(set, 4), (std::vector<TQvlRltnIdx>{2, 3, 1, -1}));
  set.DeleteAccessor(2);
  EXPECT_EQ(set.AccessorCount(), 2);
  // The others move up by one, and the position given up at the end reads 0, not -1.
  EXPECT_EQ(Vector(set, 3), (std::vector<TQvlRltnIdx>{3, 1, 0}));
  EXPECT_EQ(set.GetAccessor(2), nullptr);
  // GetAccessorAt takes a position, GetAccessor a relation index: index 3 is now at position 0.
  EXPECT_EQ(set.GetAccessorAt(0), set.GetAccessor(3));
  EXPECT_EQ(set.GetAccessorAt(2), nullptr);
  EXPECT_EQ(set.RltnPosFromRltnIdx(1), 1);
  // "Not found" is the count, here 2, which is one past the last position. Callers must compare
  // with it before using the result.
  EXPECT_EQ(set.RltnPosFromRltnIdx(2), set.AccessorCount()) << "an index not in the set";
  TQvlRltnIdxSet expected = RltnIdxSetOf(1);
  IncludeRltnIdx(expected, 3);
  EXPECT_EQ(set.RltnIdxSet(), expected);
}

TEST_F(AccessorSetTest, IndexesPastTheHeldOnesHoldNoAccessor) {
  TQvlAccessorSet set(&S.Catalog(), false);
  // Besides free indexes, the list has values outside the range of slots: -1, 0 and one above the
  // maximum.
  for (const TQvlRltnIdx idx : {TQvlRltnIdx{0}, TQvlRltnIdx{1}, TQvlRltnIdx{3}, TQvlRltnIdx{kMaxRltnIdx},
                                TQvlRltnIdx{kMaxRltnIdx + 1}, TQvlRltnIdx{-1}})
    EXPECT_EQ(set.GetAccessor(idx), nullptr) << idx;
  // Deleting from an empty set does nothing, as does deleting an index that is not held.
  set.DeleteAccessor(3);
  set.AddAccessor(Accessor(2));
  EXPECT_NE(set.GetAccessor(2), nullptr);
  EXPECT_EQ(set.GetAccessor(1), nullptr);
  EXPECT_EQ(set.GetAccessor(3), nullptr);
  set.DeleteAccessor(3);
  set.DeleteAccessor(kMaxRltnIdx);
  EXPECT_EQ(set.AccessorCount(), 1);
  set.Initialize();
  set.Clear();
  EXPECT_EQ(set.GetAccessor(2), nullptr);
  // A cleared set can be filled again, and its first accessor becomes the primary one at position
  // 0.
  set.AddAccessor(Accessor(3));
  EXPECT_EQ(set.PrimaryAccessor(), set.GetAccessor(3));
  EXPECT_EQ(set.GetAccessorAt(0), set.GetAccessor(3));
}

TEST_F(AccessorSetTest, ClearFreesAndForgetAllOnlyDrops) {
  TQvlRelation* a = S.Catalog().GetRelation(1);
  // The count is not zero here, as the catalog's own accessor is already registered, so the test
  // compares differences.
  const int32_t before = a->GetCountAccessors();
  {
    TQvlAccessorSet set(&S.Catalog(), false);
    set.AddAccessor(Accessor(1));
    EXPECT_EQ(a->GetCountAccessors(), before + 1);
    set.Clear();
    EXPECT_EQ(a->GetCountAccessors(), before);
    EXPECT_EQ(set.AccessorCount(), 0);
    EXPECT_EQ(set.PrimaryRltnIdx(), 0);
  }
  auto owned = Accessor(1);
  // The plain pointer is needed because ownership moves into the set below and ForgetAll gives
  // nothing back.
  TQvlAccessor* borrowed = owned.get();
  {
    auto set = TQvlAccessorSet::CreateWithAccessor(&S.Catalog(), std::move(owned));
    EXPECT_FALSE(set->IsDefault());
    EXPECT_EQ(set->PrimaryAccessor(), borrowed);
    set->ForgetAll();
    EXPECT_EQ(set->AccessorCount(), 0);
  }
  EXPECT_EQ(a->GetCountAccessors(), before + 1) << "a forgotten accessor lives on";
  // After ForgetAll nobody owns the accessor. The temporary unique_ptr destroys it, which also
  // takes it off the relation's count.
  std::unique_ptr<TQvlAccessor>{borrowed}.reset();
  EXPECT_EQ(a->GetCountAccessors(), before);
}

TEST_F(AccessorSetTest, PopulateTakesEveryRelationOfTheCatalog) {
  EXPECT_TRUE(S.Catalog().AccessorSet().IsDefault());
  EXPECT_EQ(S.Catalog().AccessorSet().AccessorCount(), 3);
  TQvlAccessorSet set(&S.Catalog(), false);
  // Makes new accessors with the given tag for all open relations, in slot order. The primary one
  // is relation 2, although it is second in the vector.
  set.Populate(2, u"Query");
  EXPECT_EQ(set.AccessorCount(), 3);
  EXPECT_EQ(set.PrimaryRltnIdx(), 2);
  EXPECT_EQ(Vector(set, 3), (std::vector<TQvlRltnIdx>{1, 2, 3}));
  String tag;
  set.GetAccessor(3)->GetListenerTag(tag);
  EXPECT_EQ(tag, u"Query");
  EXPECT_NE(set.GetAccessor(1), S.Catalog().GetAccessor(1));
  EXPECT_EQ(set.PrimaryRltnHdl(), S.Catalog().CalcRltnHdl(2));
  set.Initialize();
}

TEST_F(AccessorSetTest, FindFieldLooksInTheSetThenDeep) {
  TQvlAccessorSet set(&S.Catalog(), false);
  set.AddAccessor(Accessor(2));
  TQvlRltnIdx idx = 0;
  int16_t no = 0;
  EXPECT_TRUE(set.FindField(u"Menge", false, false, idx, no));
  EXPECT_EQ(idx, 2);
  EXPECT_EQ(no, 2);
  // A is open in the catalog but not in this set, so its qualified column is not found.
  EXPECT_FALSE(set.FindField(u"A.Menge", false, false, idx, no));
  EXPECT_FALSE(set.FindField(u"A.Menge", true, false, idx, no)) << "no column of the set comes from A";
}

TEST_F(AccessorSetTest, PushAndPopRestoreTheState) {
  TQvlAccessorSet set(&S.Catalog(), false);
  set.AddAccessor(Accessor(1));
  set.AddAccessor(Accessor(3));
  TQvlStack& stack = S.Services().Stack();
  // Index order and primary index are saved here. The changes below turn the order into 3, 1 with
  // 3 as primary, and the pop has to undo both.
  set.PushEasyState(stack);
  set.DeleteAccessor(1);
  set.SetPrimaryRltnIdx(3);
  // Added again before the pop, so both saved indexes have an accessor when their order comes
  // back.
  set.AddAccessor(Accessor(1));
  set.PopEasyState(stack);
  // The pop must take off exactly what the push put on.
  EXPECT_TRUE(stack.IsEmpty());
  EXPECT_EQ(set.PrimaryRltnIdx(), 1);
  EXPECT_EQ(set.AccessorCount(), 2);
  EXPECT_EQ(Vector(set, 3), (std::vector<TQvlRltnIdx>{1, 3, -1}));
}

}  // namespace
}  // namespace engine::catalog_test
