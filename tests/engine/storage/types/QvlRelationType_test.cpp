// The relation type: only gives relation variables a type; never NULL, no
// bytes, no common type.
#include "engine/storage/types/QvlRelationType.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(TQvlRelationType, NeverNullAndCarriesNothing) {
  const TQvlDataType* r = TQvlRelationType::Obtain(false, 6);
  EXPECT_EQ(r->SqlName(), u"Relation");
  EXPECT_EQ(r->QplName(), u"Relation");
  EXPECT_EQ(r->DataSize(), 0);
  EXPECT_FALSE(r->HasNullByte());
  TQvlDataValue v;
  r->SetNull(v);
  EXPECT_FALSE(r->IsNull(v));
  EXPECT_TRUE(TQvlDataType::IsEmpty(v));
  r->GetDefault(v);
  EXPECT_EQ(r->GetSize(v), 0);
  EXPECT_EQ(r->GetSuperType(r), nullptr);
  EXPECT_EQ(r->GetNullableType(true), TQvlRelationType::Obtain(true, 6));
}

}  // namespace
}  // namespace engine
