// A closed accessor leaves its buffers to the next accessor of its thread.
// Under the address sanitizer they are off limits while they wait, so a
// pointer kept into a closed accessor (its record, key or bookmarks) is
// reported when it is used; the next accessor takes them again unharmed.
#include <gtest/gtest.h>

#include <functional>

#include "engine/storage/base/QvlPoison.h"
#include "tests/engine/tables/access/AccessorFixture.h"

namespace engine::access_test {
namespace {

TEST(QvlAccessorShelfDeathTest, BuffersOfAClosedAccessorAreOffLimits) {
  if (!kQvlAddressSanitizer) GTEST_SKIP() << "only the address sanitizer sees a shelved buffer's poison";
  TTableFolder folder;
  TSession session{folder.Dir, 1, 101};
  CreateOrders(session);
  const std::unique_ptr<TTestTable> table = OpenTestTable(session, u"Orders.qvlt");
  ASSERT_TRUE(table);
  FillOrders(*table, {{u"A", 30}, {u"B", 10}});

  const struct {
    const char* Name;
    std::function<const void*(TQvlAccessor&)> Reach;
  } cases[] = {
      {"record", [](TQvlAccessor& Acc) -> const void* { return Acc.RecordPtr(); }},
      {"key", [](TQvlAccessor& Acc) -> const void* { return Acc.CurrentIndexInfoPtr(); }},
      {"bookmarks", [](TQvlAccessor& Acc) -> const void* { return &Acc.Bookmarks(); }},
  };
  for (const auto& c : cases) {
    auto acc = std::make_unique<TQvlAccessor>(table.get(), u"shelf");
    ASSERT_EQ(acc->First(), 0) << c.Name;
    ASSERT_EQ(MengeOf(*table, acc->RecordPtr()), 30) << c.Name;
    const void* kept = c.Reach(*acc);
    EXPECT_FALSE(IsPoisoned(kept)) << c.Name;
    acc.reset();
    EXPECT_TRUE(IsPoisoned(kept)) << c.Name;
  }
  // And a read through the pointer is reported.
  auto acc = std::make_unique<TQvlAccessor>(table.get(), u"shelf");
  ASSERT_EQ(acc->First(), 0);
  const auto* record = static_cast<const volatile uint8_t*>(static_cast<const void*>(acc->RecordPtr()));
  acc.reset();
  EXPECT_DEATH(static_cast<void>(record[0] + 0), "use-after-poison");
}

}  // namespace
}  // namespace engine::access_test
