// Named definition lists, foreign keys and their text forms, relation index
// sets and vectors, encryption numbering and database locations.

#include "engine/storage/base/QvlCommon.h"

#include <gtest/gtest.h>

#include "platform/rtl/Exception.h"

namespace engine {
namespace {

using RA = TQvlReferentialAction;

// A definition that carries nothing but its name. Clone builds a new object from that name and
// passes ownership to the caller.
class TTestDef : public TQvlNamedDef {
 public:
  using TQvlNamedDef::TQvlNamedDef;
  std::unique_ptr<TQvlNamedDef> Clone() const override {
    return std::make_unique<TTestDef>(Name());
  }
};

TEST(QvlCommon, NamedDefsFindByBuiltInCollation) {
  TQvlNamedDefs defs;
  defs.Add(std::make_unique<TTestDef>(u"Preis"));
  defs.Add(std::make_unique<TTestDef>(u"Gr\u00F6\u00DFe"));  // Größe
  // The null pointer takes up a place: Count is still 2 after one of the three entries is deleted.
  // The search for Menge has to get past it.
  defs.Add(nullptr);
  // The match ignores case, takes the o umlaut as o and the sharp s as ss.
  EXPECT_EQ(defs.FindByName(u"GROSSE"), 1);
  EXPECT_EQ(defs.FindByName(u"preis"), 0);
  EXPECT_EQ(defs.FindByName(u"Menge"), -1);
  EXPECT_EQ(defs.GetNamedDef(1)->Name(), u"Gr\u00F6\u00DFe");
  // Deletion uses the same comparison as the search. The entries behind move up, so index 0 is the
  // former index 1; an unknown name changes nothing.
  defs.DeleteByName(u"PREIS");
  EXPECT_EQ(defs.Count(), 2);
  defs.DeleteByName(u"Menge");
  EXPECT_EQ(defs.Count(), 2);
  const auto copy = defs.GetNamedDef(0)->Clone();
  EXPECT_EQ(copy->Name(), u"Gr\u00F6\u00DFe");
}

TEST(QvlCommon, ForeignKeyTextForms) {
  // CreateStr puts a "$" before each column name. The Qvl forms show that prefix and the Str forms
  // take it off again.
  const auto sql = TQvlForeignKeyDef::CreateStr(u"fk", u"a,b", u"Parent", u"x,y", RA::traCascade,
                                                RA::traSetNull);
  EXPECT_EQ(sql->ColumnNames(), (std::vector<String>{u"$a", u"$b"}));
  EXPECT_EQ(sql->ColumnNamesQvl(), u"$a,$b");
  EXPECT_EQ(sql->ColumnNamesStr(), u"a,b");
  EXPECT_EQ(sql->ParentColumnNamesQvl(), u"$x,$y");
  EXPECT_EQ(sql->ParentColumnNamesStr(), u"x,y");

  // The constructor takes the names as given, without adding a prefix. Removing one "$" for the
  // Str form leaves a as it is, turns $b into b and $$c into $c.
  TQvlForeignKeyDef plain(u"fk2", u"a,$b,$$c", u"P", u"k", RA::traNone, RA::traNone);
  EXPECT_EQ(plain.ColumnNamesStr(), u"a,b,$c");  // one "$" removed
  EXPECT_EQ(plain.GetColumnName(1), u"$b");
  // Three child columns are numbered 0 to 2, so 3 is one past the end.
  EXPECT_THROW(plain.GetColumnName(3), platform::rtl::EListError);
  EXPECT_THROW(plain.GetParentColumnName(-1), platform::rtl::EListError);
}

TEST(QvlCommon, ForeignKeyCloneAndSetters) {
  // The quotes keep the blank inside the first name. They belong to the text form, so ColumnNames
  // has none and ColumnNamesQvl adds them again.
  TQvlForeignKeyDef fk(u"fk", u"\"first name\",last", u"People", u"a,b", RA::traSetDefault,
                       RA::traCascade);
  EXPECT_EQ(fk.ColumnNames(), (std::vector<String>{u"first name", u"last"}));
  // A value other than 0 is needed here, or the 0 found in the clone below would prove nothing.
  fk.SetChildIndexNo(3);
  fk.SetParentRltnIdx(7);
  const auto clone = fk.Clone();
  const auto& copy = dynamic_cast<const TQvlForeignKeyDef&>(*clone);
  EXPECT_EQ(copy.Name(), u"fk");
  EXPECT_EQ(copy.ColumnNames(), fk.ColumnNames());
  EXPECT_EQ(copy.ParentColumnNames(), fk.ParentColumnNames());
  EXPECT_EQ(copy.ParentTableName(), u"People");
  EXPECT_EQ(copy.UpdateAction(), RA::traSetDefault);
  EXPECT_EQ(copy.DeleteAction(), RA::traCascade);
  EXPECT_EQ(copy.ChildIndexNo(), 0);  // resolved anew when opened

  fk.AddColumnName(u"mid");
  fk.AddParentColumnName(u"c");
  EXPECT_EQ(fk.ColumnNamesQvl(), u"\"first name\",last,mid");
  // The setter replaces the whole parent list, so index 1 now yields q instead of b.
  fk.SetParentColumnNamesQvl(u"p,q");
  EXPECT_EQ(fk.GetParentColumnName(1), u"q");
  fk.SetParentTableName(u"Other");
  fk.SetUpdateAction(RA::traNone);
  EXPECT_EQ(fk.ParentTableName(), u"Other");
  EXPECT_EQ(fk.UpdateAction(), RA::traNone);
}

TEST(QvlCommon, CommaText) {
  // One row serves both directions: the list must produce exactly this text, and the text must
  // give the list back.
  struct Case { std::vector<String> list; const char16_t* text; };
  // A list with one empty item needs a pair of quotes to differ from the empty list, but an empty
  // item between two others is written as nothing. Quotes inside an item are doubled.
  const Case cases[] = {
      {{}, u""},
      {{u""}, u"\"\""},
      {{u"a", u"b"}, u"a,b"},
      {{u"a b", u"c"}, u"\"a b\",c"},
      {{u"say \"hi\""}, u"\"say \"\"hi\"\"\""},
      {{u"x,y", u"z"}, u"\"x,y\",z"},
      {{u"a", u"", u"b"}, u"a,,b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListToCommaText(c.list), c.text);
    EXPECT_EQ(CommaTextToList(c.text), c.list) << platform::rtl::StringToUtf8(c.text);
  }
  // Blanks outside quotes separate; a trailing comma adds an empty item.
  EXPECT_EQ(CommaTextToList(u" a b ,c,"), (std::vector<String>{u"a", u"b", u"c", u""}));
}

TEST(QvlCommon, RelationIndexSets) {
  TQvlRltnIdxSet set;
  EXPECT_TRUE(IsEmptyRltnIdxSet(set));
  // Inverting works on the indexes 1 to 254. The positions 0 and 255 stay clear, so the empty set
  // gives 254 members, not 256.
  const TQvlRltnIdxSet inverted = InvertRltnIdxSet(set);
  EXPECT_EQ(inverted.count(), 254u);
  EXPECT_FALSE(inverted.test(0));
  EXPECT_FALSE(inverted.test(255));
  EXPECT_EQ(inverted, AllRltnIdxs());
  EXPECT_EQ(InitAllRltnIdxs(), AllRltnIdxs());

  IncludeRltnIdx(set, 3);
  IncludeRltnIdx(set, 300);  // ignored
  IncludeRltnIdx(set, -1);   // ignored
  EXPECT_EQ(set.count(), 1u);
  EXPECT_TRUE(RltnIdxInSet(set, 3));
  EXPECT_FALSE(RltnIdxInSet(set, 300));
  EXPECT_FALSE(RltnIdxInSet(set, -3));
  EXPECT_EQ(set, RltnIdxSetOf(3));
  UniteRltnIdxSet(set, RltnIdxSetOf(254));
  // The first argument is tested for lying within the second. The set holds 3 and 254 here, so
  // swapping the arguments changes the answer.
  EXPECT_TRUE(IsRltnIdxSubset(RltnIdxSetOf(254), set));
  EXPECT_FALSE(IsRltnIdxSubset(set, RltnIdxSetOf(254)));
  EXPECT_TRUE(IsRltnIdxSubset(TQvlRltnIdxSet(), set));
  ExcludeRltnIdx(set, 3);
  EXPECT_EQ(set, RltnIdxSetOf(254));
  // With 254 as the one member, 254 - 1 = 253 indexes remain.
  EXPECT_EQ(InvertRltnIdxSet(set).count(), 253u);
  FillRltnIdxSet(set);
  EXPECT_EQ(set, AllRltnIdxs());
  ClearRltnIdxSet(set);
  EXPECT_TRUE(IsEmptyRltnIdxSet(set));
}

TEST(QvlCommon, RelationIndexSetStoredForm) {
  TQvlRltnIdxSet set;
  // Index i is stored in byte i / 8 at bit i % 8, lowest bit first. Index 9 gives byte 1, bit 1,
  // which is 0x02; 254 and 255 give bits 6 and 7 of byte 31, together 0xC0. IncludeRltnIdx accepts
  // 0 and 255, though AllRltnIdxs leaves them out.
  for (int i : {0, 9, 254, 255}) IncludeRltnIdx(set, i);
  uint8_t bytes[kRltnIdxSetBytes];
  RltnIdxSetToBytes(set, bytes);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[1], 0x02);
  EXPECT_EQ(bytes[31], 0xC0);
  for (size_t i = 2; i < 31; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(RltnIdxSetFromBytes(bytes), set);
}

TEST(QvlCommon, RelationIndexVectors) {
  TQvlRltnIdxVector vector;
  int32_t count = 0;
  // The caller keeps the number of used places in count, and the function raises it when it adds.
  // The second 5 is already there, so the vector stays 5, 2.
  AddToRltnIdxVector(vector, count, 5);
  AddToRltnIdxVector(vector, count, 2);
  AddToRltnIdxVector(vector, count, 5);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(FindInRltnIdxVector(vector, 2), 1);
  EXPECT_EQ(FindInRltnIdxVector(vector, 7), -1);
  EXPECT_EQ(LastRltnIdxInSet(vector, RltnIdxSetOf(2)), 1);
  EXPECT_EQ(LastRltnIdxInSet(vector, RltnIdxSetOf(5)), 0);
  // No element matches, yet the result is 0, the same as for a match at position 0. A caller
  // cannot tell the two cases apart by the result.
  EXPECT_EQ(LastRltnIdxInSet(vector, RltnIdxSetOf(9)), 0);
  // A full vector takes no more.
  TQvlRltnIdxVector full;
  int32_t n = 0;
  // Fills positions 0 to 253 with the values 1 to 254, so each value lies one above its position.
  for (int16_t i = 1; i <= 254; ++i) AddToRltnIdxVector(full, n, i);
  EXPECT_EQ(n, 254);
  // 255 is not in the vector yet, so it is the size limit that refuses it and not the check for
  // duplicates.
  AddToRltnIdxVector(full, n, 255);
  EXPECT_EQ(n, 254);
  EXPECT_EQ(FindInRltnIdxVector(full, 254), 253);
  EXPECT_EQ(LastRltnIdxInSet(full, AllRltnIdxs()), 253);
}

TEST(QvlCommon, BlobDataListClears) {
  TQvlBlobDataList list(2);
  list[0] = {3, "abc", u"x"};
  list[1] = {4, "", u"yz"};
  // Clearing empties each element but keeps the list length, so the places can be filled again.
  ClearBlobDataList(list);
  ASSERT_EQ(list.size(), 2u);
  for (const TQvlBlobData& b : list) {
    EXPECT_EQ(b.FieldNo, 0);
    EXPECT_TRUE(b.AnsiData.empty());
    EXPECT_TRUE(b.WideData.empty());
  }
}

TEST(QvlCommon, LongIndexInfoFieldsAreLittleEndian) {
  auto info = std::make_unique<TQvlLongIndexInfo>();
  // The lowest byte comes first: 0x01020304 is stored as 04, 03, 02, 01.
  info->SetDateiVerweis(0x01020304);
  EXPECT_EQ(info->Item[0], 0x04);
  EXPECT_EQ(info->Item[3], 0x01);
  info->SetADL_Nr(7);
  info->SetRec_Nr(-2);
  info->SetMask(0xABCD);
  // AdlRecNo reads back what SetDateiVerweis wrote, so both names stand for the same stored
  // number. Setting the other fields must not have disturbed it.
  EXPECT_EQ(info->AdlRecNo(), 0x01020304);
  EXPECT_EQ(info->Key()[0], 7);
  EXPECT_EQ(info->Rec_Nr(), -2);
  EXPECT_EQ(info->Item[12], 0xCD);
  EXPECT_EQ(info->Mask(), 0xABCD);
  EXPECT_EQ(sizeof(info->Item), 32772u);
}

TEST(QvlCommon, EncryptionNumbering) {
  using Q = TQvlEncryptionMethod;
  // The cast lets the loops also pass numbers at the edge of the range, to show how they are
  // mapped.
  const auto mk = [](int v) { return static_cast<TmkEncryptionMethod>(v); };
  // Both 2 and 3 become temClassic, so converting there and back cannot restore both. 7 ends as
  // temNone.
  const Q toQvl[] = {Q::temNone,        Q::temProtection, Q::temClassic, Q::temClassic,
                     Q::temFastEncrypt, Q::temBlowfish,   Q::temRijndael, Q::temNone};
  for (int v = 0; v < 8; ++v) EXPECT_EQ(ToQvlEncryptionMethod(mk(v)), toQvl[v]) << v;
  const int toMk[] = {0, 0, 1, 3, 4, 5, 6, 0};
  for (int v = 0; v < 8; ++v)
    EXPECT_EQ(static_cast<int>(ToMkEncryptionMethod(static_cast<Q>(v))), toMk[v]) << v;
  EXPECT_EQ(static_cast<int>(Q::temRijndael), 6);
}

TEST(QvlCommon, Locations) {
  EXPECT_FALSE(IsRemoteLocation(u"/data/db"));
  EXPECT_TRUE(IsRemoteLocation(u"/data/db@server"));
  // The first "@" divides path and server; a later one belongs to the server part.
  EXPECT_EQ(ExtractServerName(u"/data/db@server@backup"), u"server@backup");
  EXPECT_EQ(ExtractDatabasePath(u"/data/db@server@backup"), u"/data/db");
  EXPECT_EQ(ExtractServerName(u"/data/db"), u"");
  EXPECT_EQ(ExtractDatabasePath(u"/data/db"), u"/data/db");
  // Negative codes pass through unchanged, while the positive 7 becomes 0.
  EXPECT_EQ(ErrorCodeOrZero(7), 0);
  EXPECT_EQ(ErrorCodeOrZero(-7), -7);
}

TEST(QvlCommon, OptionSets) {
  TQvlIndexFindOptions options{TQvlIndexFindOption::tifoExact,
                               TQvlIndexFindOption::tifoIncludeSpecial};
  // Each option sets the bit at its own ordinal, so 0x11 means the ordinals 0 and 4. In the same
  // way 0x08 below belongs to ordinal 3.
  EXPECT_EQ(options.Bits(), 0x11u);
  EXPECT_TRUE(options.Contains(TQvlIndexFindOption::tifoExact));
  EXPECT_FALSE(options.Contains(TQvlIndexFindOption::tifoCreate));
  TQvlPrepareOptions prepare;
  prepare.Include(TQvlPrepareOption::tpoNativeJokers);
  EXPECT_EQ(prepare.Bits(), 0x08u);
  EXPECT_EQ(static_cast<int>(TQvlIsolationLevel::tilRepeatableRead), 3);
  EXPECT_EQ(static_cast<int>(TQvlReferentialAction::traCascade), 3);
}

}  // namespace
}  // namespace engine
