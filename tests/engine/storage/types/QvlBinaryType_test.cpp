// The binary family: two-piece writes into a buffer that only grows, an empty
// binary as NULL, assignment and common types.
#include "engine/storage/types/QvlBinaryType.h"

#include <gtest/gtest.h>

#include "engine/storage/types/QvlStringType.h"
#include "tests/engine/storage/types/TypesTestUtil.h"

namespace engine {
namespace {

TEST(TQvlBinaryType, MadeOnlyForBlob) {
  const TQvlDataType* b = TQvlBinaryType::Obtain(kQvlTypeBlob, true, 0, 6);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(TQvlBinaryType::Obtain(22, true, 0, 6), nullptr);
  EXPECT_EQ(TQvlBinaryType::Obtain(kQvlTypeBlob, true, 500, 6), b);  // found whatever its size
  EXPECT_EQ(b->DataSize(), 4);
  EXPECT_FALSE(b->HasNullByte());
  EXPECT_EQ(b->SqlName(), u"LONGVARBINARY");
  EXPECT_EQ(b->QplName(), u"Blob");
}

TEST(TQvlBinaryType, HeaderAndBodyInOneBufferThatOnlyGrows) {
  const TQvlDataType* b = TQvlBinaryType::Obtain(kQvlTypeBlob, true, 0, 6);
  TQvlDataValue v;
  b->SetBytes(v, "HDR", "body!", 3, 5);
  EXPECT_EQ(v.BlobLength, 8);
  EXPECT_EQ(b->GetAnsiString(v), "HDRbody!");
  EXPECT_EQ(b->GetSize(v), 8);
  b->SetBytes(v, "xy", nullptr, 2, 0);
  EXPECT_EQ(v.BlobLength, 2);
  EXPECT_EQ(v.BlobSize, 8);
  EXPECT_EQ(b->GetBytes(v), "xy");
  // Pieces taken from the value's own buffer.
  b->SetBytes(v, "abcdef", nullptr, 6, 0);
  const char* own = reinterpret_cast<const char*>(v.Blob.get());
  b->SetBytes(v, own + 3, own, 3, 3);
  EXPECT_EQ(b->GetAnsiString(v), "defabc");
  b->SetBytes(v, own, own, 6, 6);  // grows while reading the old buffer
  EXPECT_EQ(b->GetAnsiString(v), "defabcdefabc");
}

TEST(TQvlBinaryType, AnEmptyBinaryIsNull) {
  const TQvlDataType* plain = TQvlBinaryType::Obtain(kQvlTypeBlob, false, 0, 6);
  TQvlDataValue v;
  plain->SetBytes(v, "", nullptr, 0, 0);
  EXPECT_TRUE(plain->IsNull(v));  // even when the type is not nullable
  plain->SetAnsiString(v, std::string_view("x"));
  EXPECT_FALSE(plain->IsNull(v));
  EXPECT_RAISES(plain->SetNull(v), "engine", 47, "\"LONGVARBINARY\" does not accept NULL values");
  const TQvlDataType* n = TQvlBinaryType::Obtain(kQvlTypeBlob, true, 0, 6);
  n->SetAnsiString(v, std::string_view("abc"));
  n->SetNull(v);
  EXPECT_TRUE(n->IsNull(v));
  EXPECT_EQ(v.BlobSize, 3);  // the buffer is kept
  n->DoneValue(v);
  EXPECT_EQ(v.Blob, nullptr);
  EXPECT_TRUE(TQvlDataType::IsEmpty(v));
}

TEST(TQvlBinaryType, AssignCopyAndSuperType) {
  const TQvlDataType* a = TQvlBinaryType::Obtain(kQvlTypeBlob, true, 0, 5);
  TQvlDataValue v;
  a->SetAnsiString(v, std::string_view("data"));
  TQvlDataValue c;
  a->CopyTo(v, c);
  EXPECT_EQ(a->GetAnsiString(c), "data");
  EXPECT_NE(c.Blob.get(), v.Blob.get());
  a->Assign(v, v, a);
  EXPECT_EQ(a->GetAnsiString(v), "data");
  TQvlDataValue ref;
  a->SetReference(ref, v.Blob.get());  // never a reference
  EXPECT_TRUE(TQvlDataType::IsEmpty(ref));
  const TQvlDataType* b = TQvlBinaryType::Obtain(kQvlTypeBlob, false, 0, 5);
  EXPECT_EQ(TQvlDataType::GetSuperType(a, b), a);
  // Strings convert only explicitly, and the binary type reads no text.
  const TQvlDataType* str = TQvlStringType::Obtain(kQvlTypeString, true, 10, u"", 6);
  EXPECT_FALSE(TQvlDataType::CanConvert(str, a, false));
  EXPECT_TRUE(TQvlDataType::CanConvert(str, a, true));
}

}  // namespace
}  // namespace engine
