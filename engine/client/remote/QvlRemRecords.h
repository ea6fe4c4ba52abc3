// The record forms of remote requests: table information, column, key,
// check and foreign-key lists, and the raw records that travel as bytes at
// fixed offsets. Both ends of a pipe use these, so they are written and read
// field by field, never by casting a record.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/client/handles/QvlTypes.h"
#include "engine/client/remote/QvlNPipeComm.h"
#include "engine/storage/files/QvlLocks.h"
#include "engine/storage/schema/QvlDefinitions.h"
#include "engine/storage/session/QvlServices.h"
#include "engine/tables/relation/QvlFieldSpec.h"

namespace engine {

// Wire sizes of the raw records.
inline constexpr int32_t kQvlWireDatabaseInfoSize = 4;
inline constexpr int32_t kQvlWireCheckSpecSize = 596;
inline constexpr int32_t kQvlWireFullTextDefinitionSize = 1820;
inline constexpr int32_t kQvlWireFullTextSearchSize = 1636;
inline constexpr int32_t kQvlWireRltnInfoSize = 20;

// A relation's figures as request 2027 brings them.
struct TQvlRltnInfo {
  int32_t nRecs = 0;
  uint16_t nFields = 0;
  uint16_t RecSize = 0;
  int32_t FSize = 0;
  int32_t TotalSize = 0;
  bool MemoOkay = false;
  bool BlobOkay = false;
};

// Table information as request 1031 sends it: lpw FileName, Int16 Level,
// lpw Language, Int16 EncryptionMethod, Int32 Capacity.
void WriteTableInfoCreateForm(TQvlFormatter& Out, const TQvlTableInfo& Info);
TQvlTableInfo ReadTableInfoCreateForm(TQvlFormatter& In);
// Table information as request 2004 sends it and reply 2015 brings it: zt
// FileName, Int16 Level, zt Language, Byte EncryptionMethod, Int32 Capacity.
void WriteTableInfo(TQvlFormatter& Out, const TQvlTableInfo& Info);
TQvlTableInfo ReadTableInfo(TQvlFormatter& In);

// The lists: Int16 count, then the items. A nil array or a count below 1
// is sent as count 0.
void WriteFieldSpecs(TQvlFormatter& Out, int16_t Count, const TQvlFieldSpec* Specs);
std::vector<TQvlFieldSpec> ReadFieldSpecs(TQvlFormatter& In);
// One field as the lists and reply 3025 carry it (texts cut at 40, 255 and
// 2,000 units).
void WriteFieldSpec(TQvlFormatter& Out, const TQvlFieldSpec& Spec);
TQvlFieldSpec ReadFieldSpec(TQvlFormatter& In);
void WriteKeySpecs(TQvlFormatter& Out, int16_t Count, const TQvlKeySpec* Specs);
std::vector<TQvlKeySpec> ReadKeySpecs(TQvlFormatter& In);
void WriteCheckSpecs(TQvlFormatter& Out, int16_t Count, const TQvlCheckSpec* Specs);
std::vector<TQvlCheckSpec> ReadCheckSpecs(TQvlFormatter& In);
void WriteIntegrityRuleSpecs(TQvlFormatter& Out, int16_t Count, const TQvlIntegrityRuleSpec* Specs);
std::vector<TQvlIntegrityRuleSpec> ReadIntegrityRuleSpecs(TQvlFormatter& In);
// One foreign key's fields as reply 2018 carries them.
void WriteIntegrityRuleSpec(TQvlFormatter& Out, const TQvlIntegrityRuleSpec& Spec);
void ReadIntegrityRuleSpec(TQvlFormatter& In, TQvlIntegrityRuleSpec& Spec);

// Raw records: Encode lays the record out in its wire bytes; Decode takes
// them back (texts cut at their wire capacity and terminated).
using TQvlWireDatabaseInfo = std::array<uint8_t, kQvlWireDatabaseInfoSize>;
using TQvlWireCheckSpec = std::array<uint8_t, kQvlWireCheckSpecSize>;
using TQvlWireFullTextDefinition = std::array<uint8_t, kQvlWireFullTextDefinitionSize>;
TQvlWireDatabaseInfo EncodeDatabaseInfo(const TQvlDatabaseInfo& Info);
void DecodeDatabaseInfo(const TQvlWireDatabaseInfo& Bytes, TQvlDatabaseInfo& Info);
TQvlWireCheckSpec EncodeCheckSpec(const TQvlCheckSpec& Spec);
void DecodeCheckSpec(const TQvlWireCheckSpec& Bytes, TQvlCheckSpec& Spec);
TQvlWireFullTextDefinition EncodeFullTextDefinition(const TQvlFullTextDefinition& Definition);
void DecodeFullTextDefinition(const TQvlWireFullTextDefinition& Bytes, TQvlFullTextDefinition& Definition);

using TQvlWireFullTextSearch = std::array<uint8_t, kQvlWireFullTextSearchSize>;
using TQvlWireRltnInfo = std::array<uint8_t, kQvlWireRltnInfoSize>;
TQvlWireFullTextSearch EncodeFullTextSearch(const TQvlFullTextSearch& Search);
void DecodeFullTextSearch(const TQvlWireFullTextSearch& Bytes, TQvlFullTextSearch& Search);
TQvlWireRltnInfo EncodeRltnInfo(const TQvlRltnInfo& Info);
void DecodeRltnInfo(const TQvlWireRltnInfo& Bytes, TQvlRltnInfo& Info);
// The usage record: eight Int32 counters, then 276 bytes per user (name
// bytes, Int32 Id at 256, Used at 260, Int32 LockType, Reserved and
// EditRecNo at 264, 268, 272), at most min(ItemCount, MaxUsers) users.
// Decode fills what Size bytes hold and leaves the rest.
std::vector<uint8_t> EncodeTableUsage(const TQvlTableUsage& Usage, int32_t MaxUsers);
void DecodeTableUsage(const uint8_t* Bytes, int32_t Size, TQvlTableUsage& Usage);

// The fields of a full-text definition as request 2022 sends them (zt
// texts, bool flags, Int32 numbers in the record's order).
void WriteFullTextDefinitionFields(TQvlFormatter& Out, const TQvlFullTextDefinition& Definition);
TQvlFullTextDefinition ReadFullTextDefinitionFields(TQvlFormatter& In);

// The largest record that crosses to a client: reply 3085 carries a record
// size in 16 bits, and a client learns the size of the records it reads and
// writes from there.
inline constexpr int32_t kQvlMaxRemoteRecordSize = 32767;
// A server's check of a record of Size bytes before a request reads it
// (3086), writes it (3088) or takes keys from records of its size (3035):
// true when it crosses; otherwise false, after Services (the server's
// session, when there is one) recorded engine message 59 with a text that
// names the limit, and the server answers -100.
bool RemoteRecordFits(int32_t Size, TQvlServices* Services);
// A server's answer to request 3085 for a record of Size bytes: Size itself,
// a negative Size (a code) unchanged, or -100 for a record too large to
// cross (RemoteRecordFits).
int16_t RemoteRecordSizeReply(int32_t Size, TQvlServices* Services);

// A caller's zero-terminated text; empty for nil.
inline std::u16string_view QvlTextOf(const char16_t* Value) {
  return Value != nullptr ? std::u16string_view(Value) : std::u16string_view();
}

// At most MaxLen units of Text and a zero into Buffer (which holds MaxLen +
// 1); nothing for a nil buffer or a negative MaxLen.
void QvlCopyText(std::u16string_view Text, char16_t* Buffer, int32_t MaxLen);

}  // namespace engine
