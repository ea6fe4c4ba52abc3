// Relation handles and the relation table.
#include "engine/tables/relation/QvlRelationList.h"

#include <gtest/gtest.h>

#include "TestRelation.h"

namespace engine {
namespace {

// A relation whose Active is fixed.
class TFlagRelation : public relation_test::TTestRelation {
 public:
  // The base constructor receives FServices before any member of this class exists, which works
  // only because FServices is static.
  explicit TFlagRelation(bool Active) : TTestRelation(FServices) { SetActive(Active); }

 private:
  static inline TQvlServices FServices{1};
};

// A handle is (session - 1) * 256 + relation number, so session 2, relation 5 gives 1 * 256 + 5 =
// 261. Sessions count from 1, and the two getters must undo the sum exactly. The highest pair used
// here, session 100 with relation 254, gives 99 * 256 + 254 = 25598.
TEST(QvlRelationList, HandleArithmetic) {
  struct TCase {
    int16_t Sess;
    int16_t Idx;
    int16_t Hdl;
  };
  const TCase cases[] = {{2, 5, 261}, {1, 1, 1}, {1, 254, 254}, {100, 254, 25598}, {100, 1, 25345}};
  for (const auto& c : cases) {
    EXPECT_EQ(TRelationList::CalcRltnHdl(c.Sess, c.Idx), c.Hdl);
    EXPECT_EQ(TRelationList::GetRltnIdx(c.Hdl), c.Idx) << c.Hdl;
    EXPECT_EQ(TRelationList::GetSessionHandle(c.Hdl), c.Sess) << c.Hdl;
  }
  EXPECT_EQ(TRelationList::GetTemporaryHandle(1), 254);
  // A relation number of 0 or below comes back unchanged, without the session part: session 3 with
  // 0 gives 0, not 512.
  EXPECT_EQ(TRelationList::CalcRltnHdl(3, 0), 0);
  EXPECT_EQ(TRelationList::CalcRltnHdl(3, -1), -1);
}

TEST(QvlRelationList, ValidityNeedsAStoredActiveRelation) {
  auto list = std::make_unique<TRelationList>();
  TFlagRelation active(true);
  TFlagRelation inactive(false);
  EXPECT_FALSE(list->IsValidRltnHdl(261));
  list->SetRelation(261, &active);
  EXPECT_EQ(list->GetRelation(261), &active);
  EXPECT_EQ(list->GetSessionRelation(2, 5), &active);
  EXPECT_TRUE(list->IsValidRltnHdl(261));
  EXPECT_TRUE(list->IsValidRelation(2, 5));
  // Being stored is not enough: 262 has an entry, but its relation is inactive.
  list->SetRelation(262, &inactive);
  EXPECT_FALSE(list->IsValidRltnHdl(262));
  list->RemoveRelation(261);
  EXPECT_EQ(list->GetRelation(261), nullptr);
  EXPECT_FALSE(list->IsValidRltnHdl(261));
}

TEST(QvlRelationList, EveryRelationOfSessionHundredIsValid) {
  auto list = std::make_unique<TRelationList>();
  TFlagRelation active(true);
  for (const int16_t idx : {1, 64, 65, 200, 254}) {
    const int16_t hdl = TRelationList::CalcRltnHdl(100, idx);
    list->SetRelation(hdl, &active);
    EXPECT_TRUE(list->IsValidRltnHdl(hdl)) << idx;
  }
  // 25409 is 99 * 256 + 65, the handle the loop stored for relation 65, written out to check the
  // sum independently.
  EXPECT_TRUE(list->IsValidRltnHdl(25409));
}

TEST(QvlRelationList, HandlesOutsideTheTableAreRefused) {
  auto list = std::make_unique<TRelationList>();
  TFlagRelation active(true);
  // 25599 would be relation 255 of session 100, one past the last usable handle 25598. Storing
  // under such a handle must do no harm and leave it invalid.
  for (const int16_t hdl : {0, -1, 25599, 25602, 25603, 32767}) {
    list->SetRelation(hdl, &active);
    EXPECT_FALSE(list->IsValidRltnHdl(hdl)) << hdl;
  }
  EXPECT_EQ(list->GetRelation(25603), nullptr);
  EXPECT_EQ(list->GetRelation(-5), nullptr);
  // Relation number 0 and 255 of a session are not relations.
  list->SetRelation(256, &active);
  // 256 is session 2 with relation 0 and 255 is session 1 with relation 255. Both numbers lie
  // inside the table's range, so a plain bounds check would not refuse them.
  list->SetRelation(255, &active);
  EXPECT_FALSE(list->IsValidRltnHdl(256));
  EXPECT_FALSE(list->IsValidRltnHdl(255));
}

}  // namespace
}  // namespace engine
