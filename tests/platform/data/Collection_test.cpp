// Collections: IDs stay with their items through deletes and moves and are
// never reused; an update sends one notice; definition lookups ignore case.
#include "platform/data/Collection.h"

#include <gtest/gtest.h>

#include "platform/data/DataDefs.h"
#include "platform/rtl/Exception.h"

namespace platform::data {
namespace {

// Counts the change notices it receives.
class TCountingCollection : public TCollection {
 public:
  // The factory makes every added item a TNamedItem, which the static_cast in Named relies on.
  TCountingCollection()
      : TCollection([](TCollection& c) { return std::make_unique<TNamedItem>(c); }) {}
  TNamedItem& Named(int32_t i) const { return static_cast<TNamedItem&>(Items(i)); }
  int Notices = 0;
  TCollectionItem* LastItem = nullptr;

 protected:
  // The item is the one that changed, or null when the notice stands for the collection as a
  // whole, as after a batch.
  void Update(TCollectionItem* item) override {
    ++Notices;
    LastItem = item;
  }
};

// The IDs start as 0 1 2 3 4. Delete(0) leaves 1 2 3 4, Move(1, 3) gives 1 3 4 2 and SetIndex(0)
// gives 2 1 3 4.
TEST(Collection, IdsAreStableThroughDeletesAndMoves) {
  TCountingCollection c;
  for (int i = 0; i < 5; ++i) c.Add();
  EXPECT_EQ(c.Items(4).ID(), 4);
  TCollectionItem* third = &c.Items(2);
  c.Delete(0);
  c.Move(1, 3);  // third moves to the end
  EXPECT_EQ(c.FindItemID(2), third);
  EXPECT_EQ(third->Index(), 3);
  EXPECT_EQ(c.FindItemID(0), nullptr);
  third->SetIndex(0);
  EXPECT_EQ(c.Items(0).ID(), 2);
  // Deleted IDs are never handed out again.
  c.Delete(c.Count() - 1);
  // ID 4 was just deleted from the end, yet the next one is 5. Clear does not reset the counter
  // either.
  EXPECT_EQ(c.Add().ID(), 5);
  c.Clear();
  EXPECT_EQ(c.Add().ID(), 6);
  EXPECT_EQ(c.FindItemID(6), &c.Items(0));
}

// Outside a batch, each change sends its own notice naming the item. Inside, three changes wait
// for the outermost EndUpdate and arrive as one notice without an item.
TEST(Collection, OneNoticePerEndUpdate) {
  TCountingCollection c;
  c.Add();
  EXPECT_EQ(c.Notices, 1);
  c.Named(0).SetName(u"x");
  EXPECT_EQ(c.Notices, 2);
  EXPECT_EQ(c.LastItem, &c.Items(0));
  c.BeginUpdate();
  c.BeginUpdate();
  c.Add();
  c.Named(1).SetName(u"y");
  c.Delete(0);
  c.EndUpdate();
  EXPECT_EQ(c.Notices, 2);
  c.EndUpdate();
  EXPECT_EQ(c.Notices, 3);
  EXPECT_EQ(c.LastItem, nullptr);
  // A batch in which nothing changed sends no notice.
  c.BeginUpdate();
  c.EndUpdate();
  EXPECT_EQ(c.Notices, 3);
}

// With one item, index 0 is the only valid one.
TEST(Collection, BadIndexRaises) {
  TCountingCollection c;
  c.Add();
  EXPECT_THROW(c.Items(1), platform::rtl::EListError);
  EXPECT_THROW(c.Delete(-1), platform::rtl::EListError);
  EXPECT_THROW(c.Move(0, 1), platform::rtl::EListError);
  EXPECT_THROW(c.Insert(2), platform::rtl::EListError);
}

// Lookup ignores case but the names keep their spelling and order. The ß stays as it is in the
// upper-case search text.
TEST(DefCollection, FindIgnoresCase) {
  TFieldDefs defs(nullptr);
  defs.Add(u"Straße", TFieldType::ftString, 20);
  defs.Add(u"Nummer", TFieldType::ftInteger);
  EXPECT_EQ(defs.Find(u"NUMMER"), &defs.Items(1));
  EXPECT_EQ(defs.Find(u"STRAßE"), &defs.Items(0));
  EXPECT_EQ(defs.IndexOf(u"nummer"), 1);
  EXPECT_EQ(defs.Find(u"Name"), nullptr);
  EXPECT_EQ(defs.GetItemNames(), (std::vector<String>{u"Straße", u"Nummer"}));
}

// The handler stands for an expensive read of the definitions and counts its calls. The second
// Update is skipped, and SetUpdated(false) makes the next one read again.
TEST(DefCollection, UpdateReadsOnceUntilMarkedStale) {
  TIndexDefs defs(nullptr);
  int reads = 0;
  defs.OnUpdateDefs = [&](TDefCollection&) { ++reads; };
  defs.Update();
  defs.Update();
  EXPECT_EQ(reads, 1);
  defs.SetUpdated(false);
  defs.Update();
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace platform::data
