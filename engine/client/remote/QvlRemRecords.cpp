// Record forms of remote requests, written and read field by field.
#include "engine/client/remote/QvlRemRecords.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/rtl/Format.h"

namespace engine {

namespace {

// Error in the engine: the answer for a record too large to cross.
constexpr int16_t kQvlRemoteRecordTooLarge = -100;

// A caller's text array up to its first zero, never past its end.
template <size_t N>
StringView ArrayText(const char16_t (&Field)[N]) {
  // std::find returns Field + N when the array holds no zero, so a completely filled array yields
  // a view of N units. The view points into Field and is valid only while Field is.
  return StringView(Field, static_cast<size_t>(std::find(Field, Field + N, u'\0') - Field));
}

// At most N - 1 units of Text and a zero into Field.
template <size_t N>
void SetArrayText(char16_t (&Field)[N], StringView Text) {
  // One unit is kept for the closing zero: a text of 50 units going into a Field of 41 is cut to
  // 40.
  const size_t n = std::min(Text.size(), N - 1);
  std::copy_n(Text.data(), n, Field);
  // The whole tail is zeroed, not just one unit, so a shorter text leaves nothing of an earlier,
  // longer one behind in a record that is filled again.
  std::fill(Field + n, Field + N, u'\0');
}

// N is deduced from the array, so the read limit follows the field's declared size. SetArrayText
// then terminates the text and clears the rest.
template <size_t N>
void ReadZT(TQvlFormatter& In, char16_t (&Field)[N]) {
  SetArrayText(Field, In.ReadZTWideString(static_cast<int32_t>(N - 1)));
}

// The counterpart of ReadZT for the length-prefixed form. The two forms differ on the wire, so a
// reader must use the one its writer used.
template <size_t N>
void ReadLPW(TQvlFormatter& In, char16_t (&Field)[N]) {
  SetArrayText(Field, In.ReadLPWideString(static_cast<int32_t>(N - 1)));
}

// The four Put and Get helpers go through memcpy because a position in a byte buffer need not be
// aligned for the integer type. The bytes keep the machine's own order, so both ends must share
// it.
void PutInt16(uint8_t* At, int16_t Value) { std::memcpy(At, &Value, 2); }
void PutInt32(uint8_t* At, int32_t Value) { std::memcpy(At, &Value, 4); }
int16_t GetInt16(const uint8_t* At) {
  int16_t value = 0;
  std::memcpy(&value, At, 2);
  return value;
}
int32_t GetInt32(const uint8_t* At) {
  int32_t value = 0;
  std::memcpy(&value, At, 4);
  return value;
}

// A text array in WireUnits code units at At: the text (at most
// WireUnits - 1 units), zeros behind it.
template <size_t N>
void PutText(uint8_t* At, size_t WireUnits, const char16_t (&Field)[N]) {
  // The field's size N and the wire slot's WireUnits are independent: the text is first bounded by
  // the array, then by the slot.
  const StringView text = ArrayText(Field);
  // Leaves the slot's last unit zero even for a text that fills it: with WireUnits 41, at most 40
  // units (80 of the 82 bytes) are copied.
  const size_t n = std::min(text.size(), WireUnits - 1);
  // Clears the slot before the copy, which supplies both the terminator and the padding behind the
  // text.
  std::memset(At, 0, WireUnits * 2);
  std::memcpy(At, text.data(), n * 2);
}

// Reverse of PutText. It stops at the first zero or after WireUnits units, so a slot that arrives
// without a terminator is not read past its end.
template <size_t N>
void GetText(const uint8_t* At, size_t WireUnits, char16_t (&Field)[N]) {
  String text;
  for (size_t i = 0; i < WireUnits; ++i) {
    char16_t c = 0;
    // Each unit is copied out bytewise, since At is a plain byte address with no promised
    // alignment for char16_t.
    std::memcpy(&c, At + i * 2, 2);
    if (c == 0) break;
    text += c;
  }
  // Here the text is cut a second time, now to the target field, which may be smaller than the
  // wire slot.
  SetArrayText(Field, text);
}

// Int16 count of a list sent from Count and a nil-checked array.
int16_t ListCount(int16_t Count, const void* Items) { return Items != nullptr && Count > 0 ? Count : int16_t{0}; }

// A count read from a peer: never negative.
int16_t ReadListCount(TQvlFormatter& In) {
  const int16_t count = In.ReadInt16();
  // A negative count is reported with the formatter's own exception type. When a list is read
  // inside a session's ReadReply, Call catches that type and returns kQvlResultCommError.
  if (count < 0) throw EQvlFormatter(kQvlFormatterEndOfStream);
  return count;
}

}  // namespace

// Differs from WriteTableInfo in two ways: texts carry a length prefix instead of a closing zero,
// and the encryption method takes two bytes instead of one. The forms cannot be mixed between
// writer and reader.
void WriteTableInfoCreateForm(TQvlFormatter& Out, const TQvlTableInfo& Info) {
  Out.WriteLPWideString(ArrayText(Info.FileName));
  Out.WriteInt16(Info.Level);
  Out.WriteLPWideString(ArrayText(Info.Language));
  Out.WriteInt16(static_cast<int16_t>(Info.EncryptionMethod));
  Out.WriteInt32(Info.Capacity);
}

// Reads in exactly the order WriteTableInfoCreateForm writes. Nothing on the wire names a field,
// so a change in one function must be made in the other.
TQvlTableInfo ReadTableInfoCreateForm(TQvlFormatter& In) {
  TQvlTableInfo info{};
  ReadLPW(In, info.FileName);
  info.Level = In.ReadInt16();
  ReadLPW(In, info.Language);
  // The method travels as an Int16 but only its low byte is kept: 259 (0x0103) would be taken as
  // 3.
  info.EncryptionMethod = static_cast<TQvlEncryptionMethod>(static_cast<uint8_t>(In.ReadInt16()));
  info.Capacity = In.ReadInt32();
  return info;
}

// The zero-terminated form, with the encryption method in a single byte. ReadTableInfo is its
// mirror and must keep the same order and widths.
void WriteTableInfo(TQvlFormatter& Out, const TQvlTableInfo& Info) {
  Out.WriteZTWideString(ArrayText(Info.FileName));
  Out.WriteInt16(Info.Level);
  Out.WriteZTWideString(ArrayText(Info.Language));
  Out.WriteByte(static_cast<uint8_t>(Info.EncryptionMethod));
  Out.WriteInt32(Info.Capacity);
}

TQvlTableInfo ReadTableInfo(TQvlFormatter& In) {
  TQvlTableInfo info{};
  ReadZT(In, info.FileName);
  info.Level = In.ReadInt16();
  ReadZT(In, info.Language);
  // One byte here, where the create form reads two. Reading the wrong width would shift Capacity
  // and whatever follows it in the stream.
  info.EncryptionMethod = static_cast<TQvlEncryptionMethod>(In.ReadByte());
  info.Capacity = In.ReadInt32();
  return info;
}

void WriteFieldSpec(TQvlFormatter& Out, const TQvlFieldSpec& Spec) {
  // The record is packed: its members are copied out, never bound.
  const int16_t no = Spec.No;
  // A packed member may sit at an unaligned address, so it is copied into an aligned local before
  // its value is handed on.
  const int16_t type = Spec.FldType;
  const int32_t param = Spec.Param;
  const int16_t position = Spec.InternalPosition;
  const int16_t size = Spec.InternalSize;
  Out.WriteInt16(no);
  // The texts are fetched by offset and capacity instead of by reference, for the same packing
  // reason. The capacity counts the closing zero: 41 stands for 40 units of text.
  Out.WriteZTWideString(StringView(FieldSpecText(Spec, offsetof(TQvlFieldSpec, Name), 41)));
  Out.WriteByte(Spec.Options);
  Out.WriteZTWideString(StringView(FieldSpecText(Spec, offsetof(TQvlFieldSpec, RangeOrFormula), 256)));
  Out.WriteZTWideString(StringView(FieldSpecText(Spec, offsetof(TQvlFieldSpec, SelectOrLink), 2001)));
  Out.WriteInt16(type);
  Out.WriteInt32(param);
  Out.WriteInt16(position);
  Out.WriteInt16(size);
}

// Each read limit is one below the matching capacity (40 and 41, 255 and 256, 2000 and 2001),
// which leaves room for the terminator. The order follows WriteFieldSpec.
TQvlFieldSpec ReadFieldSpec(TQvlFormatter& In) {
  TQvlFieldSpec spec{};
  spec.No = In.ReadInt16();
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, Name), 41, In.ReadZTWideString(40));
  spec.Options = In.ReadByte();
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, RangeOrFormula), 256, In.ReadZTWideString(255));
  SetFieldSpecText(spec, offsetof(TQvlFieldSpec, SelectOrLink), 2001, In.ReadZTWideString(2000));
  spec.FldType = In.ReadInt16();
  spec.Param = In.ReadInt32();
  spec.InternalPosition = In.ReadInt16();
  spec.InternalSize = In.ReadInt16();
  return spec;
}

// The count after ListCount's check is both written and used for the loop, so the number on the
// wire matches the items behind it. A Count of 5 with a null Specs sends 0 and no items.
void WriteFieldSpecs(TQvlFormatter& Out, int16_t Count, const TQvlFieldSpec* Specs) {
  const int16_t count = ListCount(Count, Specs);
  Out.WriteInt16(count);
  for (int16_t i = 0; i < count; ++i) WriteFieldSpec(Out, Specs[i]);
}

std::vector<TQvlFieldSpec> ReadFieldSpecs(TQvlFormatter& In) {
  const int16_t count = ReadListCount(In);
  std::vector<TQvlFieldSpec> specs;
  // The vector grows as items are read instead of being reserved from the count, so a large count
  // from the peer does not by itself allocate memory for that many records.
  for (int16_t i = 0; i < count; ++i) specs.push_back(ReadFieldSpec(In));
  return specs;
}

void WriteKeySpecs(TQvlFormatter& Out, int16_t Count, const TQvlKeySpec* Specs) {
  const int16_t count = ListCount(Count, Specs);
  Out.WriteInt16(count);
  for (int16_t i = 0; i < count; ++i) {
    // The flag is widened to a full Int16, and ReadKeySpecs takes any nonzero value as true.
    Out.WriteInt16(Specs[i].IsPrimaryKey ? 1 : 0);
    Out.WriteZTWideString(ArrayText(Specs[i].Name));
    Out.WriteZTWideString(ArrayText(Specs[i].Fields));
  }
}

std::vector<TQvlKeySpec> ReadKeySpecs(TQvlFormatter& In) {
  const int16_t count = ReadListCount(In);
  std::vector<TQvlKeySpec> specs;
  for (int16_t i = 0; i < count; ++i) {
    // A fresh zeroed record for each item, so nothing carries over from the item before.
    TQvlKeySpec spec{};
    spec.IsPrimaryKey = In.ReadInt16() != 0;
    ReadZT(In, spec.Name);
    ReadZT(In, spec.Fields);
    specs.push_back(spec);
  }
  return specs;
}

// Same framing as the other lists: a checked Int16 count, then the fields of each item in the
// fixed order that ReadCheckSpecs expects.
void WriteCheckSpecs(TQvlFormatter& Out, int16_t Count, const TQvlCheckSpec* Specs) {
  const int16_t count = ListCount(Count, Specs);
  Out.WriteInt16(count);
  for (int16_t i = 0; i < count; ++i) {
    Out.WriteInt16(Specs[i].ConstraintType);
    Out.WriteZTWideString(ArrayText(Specs[i].Name));
    Out.WriteZTWideString(ArrayText(Specs[i].SearchCondition));
  }
}

std::vector<TQvlCheckSpec> ReadCheckSpecs(TQvlFormatter& In) {
  const int16_t count = ReadListCount(In);
  std::vector<TQvlCheckSpec> specs;
  for (int16_t i = 0; i < count; ++i) {
    TQvlCheckSpec spec{};
    spec.ConstraintType = In.ReadInt16();
    // The text limits come from the arrays in TQvlCheckSpec, so changing an array's size there
    // also changes how much is accepted here.
    ReadZT(In, spec.Name);
    ReadZT(In, spec.SearchCondition);
    specs.push_back(spec);
  }
  return specs;
}

// Writes one rule without a count in front, so it serves a single-rule reply as well as
// WriteIntegrityRuleSpecs, which adds the count.
void WriteIntegrityRuleSpec(TQvlFormatter& Out, const TQvlIntegrityRuleSpec& Spec) {
  Out.WriteZTWideString(ArrayText(Spec.Name));
  Out.WriteZTWideString(ArrayText(Spec.MasterTable));
  Out.WriteZTWideString(ArrayText(Spec.MasterIndexSpec));
  Out.WriteZTWideString(ArrayText(Spec.IndexSpec));
  Out.WriteInt16(Spec.InsertAction);
  Out.WriteInt16(Spec.UpdateAction);
  Out.WriteInt16(Spec.DeleteAction);
}

// Fills the caller's record in place, field by field. If the stream throws part way, the fields
// read so far are already changed, while the list reader below drops its local record.
void ReadIntegrityRuleSpec(TQvlFormatter& In, TQvlIntegrityRuleSpec& Spec) {
  ReadZT(In, Spec.Name);
  ReadZT(In, Spec.MasterTable);
  ReadZT(In, Spec.MasterIndexSpec);
  ReadZT(In, Spec.IndexSpec);
  Spec.InsertAction = In.ReadInt16();
  Spec.UpdateAction = In.ReadInt16();
  Spec.DeleteAction = In.ReadInt16();
}

void WriteIntegrityRuleSpecs(TQvlFormatter& Out, int16_t Count, const TQvlIntegrityRuleSpec* Specs) {
  const int16_t count = ListCount(Count, Specs);
  Out.WriteInt16(count);
  for (int16_t i = 0; i < count; ++i) WriteIntegrityRuleSpec(Out, Specs[i]);
}

std::vector<TQvlIntegrityRuleSpec> ReadIntegrityRuleSpecs(TQvlFormatter& In) {
  const int16_t count = ReadListCount(In);
  std::vector<TQvlIntegrityRuleSpec> specs;
  for (int16_t i = 0; i < count; ++i) {
    // The record starts zeroed and joins the list only after ReadIntegrityRuleSpec has finished
    // without an exception.
    TQvlIntegrityRuleSpec spec{};
    ReadIntegrityRuleSpec(In, spec);
    specs.push_back(spec);
  }
  return specs;
}

// Two Int16 values at 0 and 2 fill the 4 wire bytes exactly.
TQvlWireDatabaseInfo EncodeDatabaseInfo(const TQvlDatabaseInfo& Info) {
  TQvlWireDatabaseInfo bytes{};
  PutInt16(&bytes[0], Info.ManagementLevel);
  PutInt16(&bytes[2], Info.EncryptionMethod);
  return bytes;
}

void DecodeDatabaseInfo(const TQvlWireDatabaseInfo& Bytes, TQvlDatabaseInfo& Info) {
  Info.ManagementLevel = GetInt16(&Bytes[0]);
  Info.EncryptionMethod = GetInt16(&Bytes[2]);
}

// The offsets follow from the slot sizes: 2 bytes for the type, 41 units (82 bytes) up to 84, then
// 256 units (512 bytes) up to 596, which is kQvlWireCheckSpecSize.
TQvlWireCheckSpec EncodeCheckSpec(const TQvlCheckSpec& Spec) {
  TQvlWireCheckSpec bytes{};
  PutInt16(&bytes[0], Spec.ConstraintType);
  PutText(&bytes[2], 41, Spec.Name);
  PutText(&bytes[84], 256, Spec.SearchCondition);
  return bytes;
}

// Must use the same offsets and unit counts as EncodeCheckSpec. Spec is the caller's record, and
// its text tails are zeroed by GetText.
void DecodeCheckSpec(const TQvlWireCheckSpec& Bytes, TQvlCheckSpec& Spec) {
  Spec.ConstraintType = GetInt16(&Bytes[0]);
  GetText(&Bytes[2], 41, Spec.Name);
  GetText(&Bytes[84], 256, Spec.SearchCondition);
}

// Text slots take two bytes a unit: 45 units end at 90, 41 more at 172, then three of 256 units
// end at 684, 1196 and 1708. The zeroed array supplies the gaps at 1709 and 1805 to 1807, which
// put the next text on an even offset and the next Int32 on a multiple of four. The last value
// ends at 1820, the record's full size.
TQvlWireFullTextDefinition EncodeFullTextDefinition(const TQvlFullTextDefinition& D) {
  TQvlWireFullTextDefinition bytes{};
  PutText(&bytes[0], 45, D.IndexTable);
  PutText(&bytes[90], 41, D.Relation);
  PutText(&bytes[172], 256, D.FieldList);
  PutText(&bytes[684], 256, D.ExtendedCharSet);
  PutText(&bytes[1196], 256, D.ContraIndex);
  bytes[1708] = D.ContraIndexIsAnsi ? 1 : 0;
  PutText(&bytes[1710], 41, D.MaskField);
  PutInt32(&bytes[1792], D.MaxReference);
  PutInt32(&bytes[1796], D.WorkStep);
  bytes[1800] = D.UseExistingIndexTable ? 1 : 0;
  bytes[1801] = D.IncludeNewWords ? 1 : 0;
  bytes[1802] = D.ScanHtml ? 1 : 0;
  bytes[1803] = D.ScanRTF ? 1 : 0;
  bytes[1804] = D.MinimalMode ? 1 : 0;
  PutInt32(&bytes[1808], D.RecordsRead);
  PutInt32(&bytes[1812], D.SizeOfIndexTable);
  PutInt32(&bytes[1816], D.SizeOfRelTable);
  return bytes;
}

// Takes the fields from the offsets EncodeFullTextDefinition uses. A flag counts as set for any
// nonzero byte, and the gap bytes are not looked at.
void DecodeFullTextDefinition(const TQvlWireFullTextDefinition& Bytes, TQvlFullTextDefinition& D) {
  GetText(&Bytes[0], 45, D.IndexTable);
  GetText(&Bytes[90], 41, D.Relation);
  GetText(&Bytes[172], 256, D.FieldList);
  GetText(&Bytes[684], 256, D.ExtendedCharSet);
  GetText(&Bytes[1196], 256, D.ContraIndex);
  D.ContraIndexIsAnsi = Bytes[1708] != 0;
  GetText(&Bytes[1710], 41, D.MaskField);
  D.MaxReference = GetInt32(&Bytes[1792]);
  D.WorkStep = GetInt32(&Bytes[1796]);
  D.UseExistingIndexTable = Bytes[1800] != 0;
  D.IncludeNewWords = Bytes[1801] != 0;
  D.ScanHtml = Bytes[1802] != 0;
  D.ScanRTF = Bytes[1803] != 0;
  D.MinimalMode = Bytes[1804] != 0;
  D.RecordsRead = GetInt32(&Bytes[1808]);
  D.SizeOfIndexTable = GetInt32(&Bytes[1812]);
  D.SizeOfRelTable = GetInt32(&Bytes[1816]);
}

// Carries the same fields in the same order as the raw record, but as a stream without padding, so
// text lengths vary and no offsets apply.
void WriteFullTextDefinitionFields(TQvlFormatter& Out, const TQvlFullTextDefinition& D) {
  Out.WriteZTWideString(ArrayText(D.IndexTable));
  Out.WriteZTWideString(ArrayText(D.Relation));
  // As comma text: the zero-separated list in one zero-terminated text
  // would carry the first name only.
  Out.WriteZTWideString(StringView(FullTextFieldListText(D)));
  Out.WriteZTWideString(ArrayText(D.ExtendedCharSet));
  Out.WriteZTWideString(ArrayText(D.ContraIndex));
  Out.WriteBool(D.ContraIndexIsAnsi);
  Out.WriteZTWideString(ArrayText(D.MaskField));
  Out.WriteInt32(D.MaxReference);
  Out.WriteInt32(D.WorkStep);
  Out.WriteBool(D.UseExistingIndexTable);
  Out.WriteBool(D.IncludeNewWords);
  Out.WriteBool(D.ScanHtml);
  Out.WriteBool(D.ScanRTF);
  Out.WriteBool(D.MinimalMode);
  Out.WriteInt32(D.RecordsRead);
  Out.WriteInt32(D.SizeOfIndexTable);
  Out.WriteInt32(D.SizeOfRelTable);
}

TQvlFullTextDefinition ReadFullTextDefinitionFields(TQvlFormatter& In) {
  TQvlFullTextDefinition d{};
  ReadZT(In, d.IndexTable);
  ReadZT(In, d.Relation);
  // The field list stays as the comma text that was sent; it is not split back into zero-separated
  // names here.
  ReadZT(In, d.FieldList);
  ReadZT(In, d.ExtendedCharSet);
  ReadZT(In, d.ContraIndex);
  d.ContraIndexIsAnsi = In.ReadBool();
  ReadZT(In, d.MaskField);
  d.MaxReference = In.ReadInt32();
  d.WorkStep = In.ReadInt32();
  d.UseExistingIndexTable = In.ReadBool();
  d.IncludeNewWords = In.ReadBool();
  d.ScanHtml = In.ReadBool();
  d.ScanRTF = In.ReadBool();
  d.MinimalMode = In.ReadBool();
  d.RecordsRead = In.ReadInt32();
  d.SizeOfIndexTable = In.ReadInt32();
  d.SizeOfRelTable = In.ReadInt32();
  return d;
}

// ---------------------------------------------------------------------------
// Full-text search, relation information and table usage

TQvlWireFullTextSearch EncodeFullTextSearch(const TQvlFullTextSearch& Search) {
  // Slots of 45, 256, 256, 256 and 4 units end at 90, 602, 1114, 1626 and 1634. The closing Int16
  // brings the record to 1636 bytes.
  TQvlWireFullTextSearch bytes{};
  PutText(bytes.data() + 0, 45, Search.IndexTable);
  PutText(bytes.data() + 90, 256, Search.RelationList);
  PutText(bytes.data() + 602, 256, Search.Expression);
  PutText(bytes.data() + 1114, 256, Search.ExtendedCharSet);
  // A slot of 4 units carries at most 3 units of text and a zero.
  PutText(bytes.data() + 1626, 4, Search.Operators);
  PutInt16(bytes.data() + 1634, Search.Mask);
  return bytes;
}

// Offsets and unit counts must stay equal to those in EncodeFullTextSearch, as the bytes hold no
// marks that would show a mismatch.
void DecodeFullTextSearch(const TQvlWireFullTextSearch& Bytes, TQvlFullTextSearch& Search) {
  GetText(Bytes.data() + 0, 45, Search.IndexTable);
  GetText(Bytes.data() + 90, 256, Search.RelationList);
  GetText(Bytes.data() + 602, 256, Search.Expression);
  GetText(Bytes.data() + 1114, 256, Search.ExtendedCharSet);
  GetText(Bytes.data() + 1626, 4, Search.Operators);
  Search.Mask = GetInt16(Bytes.data() + 1634);
}

TQvlWireRltnInfo EncodeRltnInfo(const TQvlRltnInfo& Info) {
  TQvlWireRltnInfo bytes{};
  PutInt32(bytes.data() + 0, Info.nRecs);
  // The unsigned value passes through the signed helper with its bits unchanged: 40000 is stored
  // as -25536, and DecodeRltnInfo's cast back to uint16_t yields 40000 again.
  PutInt16(bytes.data() + 4, static_cast<int16_t>(Info.nFields));
  PutInt16(bytes.data() + 6, static_cast<int16_t>(Info.RecSize));
  PutInt32(bytes.data() + 8, Info.FSize);
  PutInt32(bytes.data() + 12, Info.TotalSize);
  // The flags take bytes 16 and 17. The last two of the 20 bytes stay zero from the
  // initialisation.
  bytes[16] = Info.MemoOkay ? 1 : 0;
  bytes[17] = Info.BlobOkay ? 1 : 0;
  return bytes;
}

void DecodeRltnInfo(const TQvlWireRltnInfo& Bytes, TQvlRltnInfo& Info) {
  Info.nRecs = GetInt32(Bytes.data() + 0);
  Info.nFields = static_cast<uint16_t>(GetInt16(Bytes.data() + 4));
  Info.RecSize = static_cast<uint16_t>(GetInt16(Bytes.data() + 6));
  Info.FSize = GetInt32(Bytes.data() + 8);
  Info.TotalSize = GetInt32(Bytes.data() + 12);
  Info.MemoOkay = Bytes[16] != 0;
  Info.BlobOkay = Bytes[17] != 0;
}

namespace {

// Eight Int32 counters of 4 bytes each.
constexpr size_t kUsageHeaderSize = 32;
// The last Int32 of a user block starts at 272, so a block ends at 276.
constexpr size_t kUserInfoSize = 276;

}  // namespace

std::vector<uint8_t> EncodeTableUsage(const TQvlTableUsage& Usage, int32_t MaxUsers) {
  // The smaller of the two limits, held between 0 and the size of the UserInfo table: ItemCount 12
  // with MaxUsers 5 gives 5, and a negative value gives 0. This keeps the loop below inside the
  // table.
  const int32_t users = std::clamp(std::min(Usage.ItemCount, MaxUsers), 0, kQvlMaxUserInfo);
  // The length depends on the users sent: two users make 32 + 2 * 276 = 584 bytes. Zero filling
  // covers the gaps inside each block.
  std::vector<uint8_t> bytes(kUsageHeaderSize + static_cast<size_t>(users) * kUserInfoSize, 0);
  // The array order is the wire order and must match the pointer list in DecodeTableUsage.
  // ItemCount goes out as it stands, so it can be larger than the number of user blocks that
  // follow.
  const int32_t counters[8] = {Usage.ItemCount, Usage.UserCount, Usage.ReadCount,  Usage.UpgradeCount,
                               Usage.WriteCount, Usage.WaitCount, Usage.WaitWriteCount, Usage.UpdateCount};
  for (size_t i = 0; i < 8; ++i) PutInt32(bytes.data() + i * 4, counters[i]);
  for (int32_t u = 0; u < users; ++u) {
    const TQvlUserInfo& user = Usage.UserInfo[u];
    uint8_t* at = bytes.data() + kUsageHeaderSize + static_cast<size_t>(u) * kUserInfoSize;
    // The name is copied as raw bytes, whatever lies behind its end included, and it must stay
    // within the 256 bytes before Id.
    std::memcpy(at, user.Name, sizeof(user.Name));
    PutInt32(at + 256, user.Id);
    at[260] = user.Used ? 1 : 0;
    PutInt32(at + 264, user.LockType);
    PutInt32(at + 268, user.Reserved);
    PutInt32(at + 272, user.EditRecNo);
  }
  return bytes;
}

void DecodeTableUsage(const uint8_t* Bytes, int32_t Size, TQvlTableUsage& Usage) {
  // A record too short for the counters changes nothing in Usage. The check also keeps the
  // subtraction below from wrapping around.
  if (Size < static_cast<int32_t>(kUsageHeaderSize)) return;
  int32_t* counters[8] = {&Usage.ItemCount, &Usage.UserCount, &Usage.ReadCount,  &Usage.UpgradeCount,
                          &Usage.WriteCount, &Usage.WaitCount, &Usage.WaitWriteCount, &Usage.UpdateCount};
  for (size_t i = 0; i < 8; ++i) *counters[i] = GetInt32(Bytes + i * 4);
  // The number of users comes from the bytes received, not from ItemCount. A partial block is
  // dropped by the division: Size 600 leaves 568 bytes, which is 2 whole blocks.
  const auto users = std::min<size_t>((static_cast<size_t>(Size) - kUsageHeaderSize) / kUserInfoSize,
                                      static_cast<size_t>(kQvlMaxUserInfo));
  // Entries from users upward keep what the caller had in them, so a caller who wants them empty
  // must clear Usage first.
  for (size_t u = 0; u < users; ++u) {
    TQvlUserInfo& user = Usage.UserInfo[u];
    const uint8_t* at = Bytes + kUsageHeaderSize + u * kUserInfoSize;
    std::memcpy(user.Name, at, sizeof(user.Name));
    user.Id = GetInt32(at + 256);
    user.Used = at[260] != 0;
    user.LockType = GetInt32(at + 264);
    user.Reserved = GetInt32(at + 268);
    user.EditRecNo = GetInt32(at + 272);
  }
}

void QvlCopyText(std::u16string_view Text, char16_t* Buffer, int32_t MaxLen) {
  // MaxLen 0 is accepted and stores just the terminator.
  if (Buffer == nullptr || MaxLen < 0) return;
  const size_t n = std::min(Text.size(), static_cast<size_t>(MaxLen));
  std::copy_n(Text.data(), n, Buffer);
  // n can equal MaxLen, which is why Buffer needs MaxLen + 1 units. Unlike SetArrayText, units
  // behind the zero are left as they were.
  Buffer[n] = 0;
}

bool RemoteRecordFits(int32_t Size, TQvlServices* Services) {
  // A negative Size passes too, so that RemoteRecordSizeReply can hand a code on unchanged.
  if (Size <= kQvlMaxRemoteRecordSize) return true;
  // Without a session there is nowhere to record the message, and the result alone tells the
  // caller.
  if (Services != nullptr) {
    Services->SetLastError(EQvlEngine::WithMessage(
        kMsgRecordTooLarge, platform::rtl::Format(u"The record of %d bytes is larger than the %d bytes a remote "
                                                  u"session can carry",
                                                  {Size, kQvlMaxRemoteRecordSize})));
  }
  return false;
}

// The refusal also records the error through RemoteRecordFits. A Size of 40000 would otherwise
// arrive as -25536.
int16_t RemoteRecordSizeReply(int32_t Size, TQvlServices* Services) {
  // Cut to 16 bits the size would read as another number (or a code).
  if (!RemoteRecordFits(Size, Services)) return kQvlRemoteRecordTooLarge;
  // The upper bound is settled by the check above, so only the lower one is left: a value under
  // -32768 is raised to it instead of wrapping to some other number.
  return static_cast<int16_t>(std::max<int32_t>(Size, INT16_MIN));
}

}  // namespace engine
