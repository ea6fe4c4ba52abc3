// Components: owners free their components last first, names are unique per
// owner, and a freed component is cleared wherever a linked one held it.
#include "platform/data/Component.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Exception.h"

namespace platform::data {
namespace {

// Records its destruction and keeps one reference to another component.
class TProbe : public TComponent {
 public:
  TProbe(std::vector<std::string>* log, std::string tag) : FLog(log), FTag(std::move(tag)) {}
  ~TProbe() override {
    if (FLog) FLog->push_back(FTag);
    // Touches its reference while going away: must never be dangling.
    if (Target != nullptr) (void)Target->Name();
  }
  void Link(TComponent* target) {
    Target = target;
    if (target) FreeNotification(target);
  }
  TComponent* Target = nullptr;
  int Removed = 0;

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    TComponent::Notification(component, operation);
    if (operation == TOperation::opRemove && component == Target) {
      Target = nullptr;
      ++Removed;
    }
  }

 private:
  std::vector<std::string>* FLog;
  std::string FTag;
};

TEST(Component, OwnerFreesOwnedOnesInReverse) {
  std::vector<std::string> log;
  {
    auto owner = std::make_unique<TProbe>(&log, "owner");
    TComponent::CreateOwned<TProbe>(*owner, &log, "a");
    TComponent::CreateOwned<TProbe>(*owner, &log, "b");
    TComponent::CreateOwned<TProbe>(*owner, &log, "c");
    EXPECT_EQ(owner->ComponentCount(), 3u);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"owner", "c", "b", "a"}));
}

TEST(Component, FreedComponentIsClearedWhereverReferenced) {
  TComponent owner;
  auto* database = TComponent::CreateOwned<TProbe>(owner, nullptr, "db");
  auto table = std::make_unique<TProbe>(nullptr, "table");
  auto query = std::make_unique<TProbe>(nullptr, "query");
  table->Link(database);
  query->Link(database);
  owner.DestroyComponent(database);
  EXPECT_EQ(table->Target, nullptr);
  EXPECT_EQ(query->Target, nullptr);
  EXPECT_EQ(table->Removed, 1);
  // Both ways: freeing the referring side tells the other one too.
  auto master = std::make_unique<TProbe>(nullptr, "master");
  master->Link(table.get());
  table.reset();
  EXPECT_EQ(master->Target, nullptr);
}

TEST(Component, SiblingsLearnOfRemovalDuringOwnerDestruction) {
  std::vector<std::string> log;
  auto owner = std::make_unique<TComponent>();
  auto* first = TComponent::CreateOwned<TProbe>(*owner, &log, "first");
  auto* second = TComponent::CreateOwned<TProbe>(*owner, &log, "second");
  // The first one refers to the second, which is freed before it, with no
  // free notification: the owner tells it anyway.
  first->Target = second;
  owner.reset();  // ASan would report a use after free
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
}

TEST(Component, RemovedFreeNotificationIsNotSent) {
  TProbe a(nullptr, "a");
  auto b = std::make_unique<TProbe>(nullptr, "b");
  a.Link(b.get());
  a.RemoveFreeNotification(b.get());
  TComponent* kept = b.get();
  b.reset();
  EXPECT_EQ(a.Target, kept);  // not told: the link was removed
  a.Target = nullptr;
}

TEST(Component, NamesAndState) {
  TComponent owner;
  auto* a = TComponent::CreateOwned<TComponent>(owner);
  auto* b = TComponent::CreateOwned<TComponent>(owner);
  a->SetName(u"Table1");
  EXPECT_EQ(owner.FindComponent(u"TABLE1"), a);
  EXPECT_THROW(b->SetName(u"table1"), platform::rtl::Exception);
  EXPECT_THROW(b->SetName(u"1abc"), platform::rtl::Exception);
  b->SetName(u"Query_2");
  EXPECT_EQ(b->Name(), u"Query_2");
  a->SetState(csLoading, true);
  EXPECT_TRUE(a->HasState(csLoading));
  a->EndLoading();
  EXPECT_FALSE(a->HasState(csLoading));
  std::unique_ptr<TComponent> taken = owner.RemoveComponent(a);
  EXPECT_EQ(taken->Owner(), nullptr);
  EXPECT_EQ(owner.ComponentCount(), 1u);
  EXPECT_THROW(owner.Components(1), platform::rtl::EListError);
}

}  // namespace
}  // namespace platform::data
