// The remote session's table, blob and statement requests: each writes its
// arguments and reads its result and outputs after a successful exchange.
// Outputs that come length-prefixed never pass the caller's buffer.
#include <algorithm>
#include <limits>
#include <vector>

#include "engine/client/remote/QvlRemRecords.h"
#include "engine/client/remote/QvlRemSess.h"

namespace engine {

namespace {

// A nil buffer where bytes are to be read or written: refused unsent.
constexpr int16_t kBufferTooSmall = -103;

// Chunk sizes of the blob transfer.
constexpr int32_t kGetBlobChunk = 4096;
// A blob of 70000 bytes goes up in three pieces of 32768, 32768 and 4464 bytes, and comes down in
// eighteen, seventeen of 4096 and a last one of 368. The two directions are cut independently, so
// either size can differ from the other.
constexpr int32_t kSetBlobChunk = 32768;

// Turns a caller's length into a usable limit: 80 stays 80, -5 becomes 0. The readers and block
// writers below take their sizes through it, so a negative length means "no room" and never
// reaches them as a size.
int32_t Keep(int32_t MaxLen) { return std::max(MaxLen, 0); }

}  // namespace

// Callers hold local handles, which mean nothing to the server, so a handle is translated on its
// way out. Statement handles take this path as well as table handles. Writing one with a bare
// WriteInt32 would send the local number.
void TQvlRemoteSession::WriteHdl(int32_t Hdl) { FFormatter->WriteInt32(TableHdlToServer(Hdl)); }

// The way back: takes the next Int32 of the reply and turns the server's handle into a local one
// under this session. It consumes reply data, so it belongs in a reader, at the place where the
// handle stands. Requests that create a table, clone, link or statement must answer through it, or
// the caller gets a number that WriteHdl cannot translate.
int32_t TQvlRemoteSession::ReadHdl() { return TableHdlFromServer(FLocalSessHdl, FFormatter->ReadInt32()); }

// ---------------------------------------------------------------------------
// Session and relation requests of the table family

int16_t TQvlRemoteSession::QvlSessCopyStructure(const char16_t* OldName, const char16_t* NewName,
                                                const char16_t* Key) {
  // The shape used for requests without outputs: CallInt16 gets the request code and a writer
  // alone, and its Int16 is the method's answer. Requests with outputs use Call, which takes a
  // reader as well.
  return CallInt16(kQvlReqSessCopyStructure, [&] {
    // The session goes out under the server's own handle, which is already at hand in
    // FRemoteSessHdl and needs no translation.
    FFormatter->WriteInt16(FRemoteSessHdl);
    FFormatter->WriteZTWideString(QvlTextOf(OldName));
    FFormatter->WriteZTWideString(QvlTextOf(NewName));
    // The key goes through WriteSecret and not through the text writer that carries the two names;
    // keep it so when arguments are added.
    WriteSecret(Key);
  });
}

// Fills Info from a fixed-size wire block. The block is first encoded from the caller's present
// values, so whatever bytes the read does not fill decode back to what the caller had. Without an
// Info the block starts from a default one, is read all the same and then dropped.
int16_t TQvlRemoteSession::QvlRltnGetInfo(int16_t RltnHdl, TQvlRltnInfo* Info) {
  return Call<int16_t>(
      kQvlReqRltnGetInfo, [&] { FFormatter->WriteInt16(ToServer(RltnHdl)); },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        TQvlWireRltnInfo bytes = EncodeRltnInfo(Info != nullptr ? *Info : TQvlRltnInfo{});
        FFormatter->ReadLPData(bytes.data(), kQvlWireRltnInfoSize);
        // Decoding waits for the result: after a negative answer the caller's structure is as it
        // was before the call.
        if (Info != nullptr && result >= 0) DecodeRltnInfo(bytes, *Info);
        return result;
      });
}

// ---------------------------------------------------------------------------
// Opening, closing and positions

int32_t TQvlRemoteSession::QvlTableCreate(int16_t RltnHdl, const char16_t* Name) {
  // The common form with a reader: request code, then the arguments in wire order, then the reply.
  // What the reader returns becomes the method's result, so its type must match the one given to
  // Call.
  return Call<int32_t>(
      kQvlReqTableCreate,
      [&] {
        // Relation handles are 16 bits wide on the wire and have their own translation, ToServer;
        // WriteHdl is for the 32-bit table and statement handles.
        FFormatter->WriteInt16(ToServer(RltnHdl));
        FFormatter->WriteZTWideString(QvlTextOf(Name));
      },
      [&] { return ReadHdl(); });
}

// Requests whose sole argument is a handle go through QvlGenericInt16 or QvlGenericInt32, chosen
// by the width of the answer. The handle is passed on here just as the caller gave it, without
// WriteHdl.
int16_t TQvlRemoteSession::QvlTableDelete(int32_t TableHdl) { return QvlGenericInt16(kQvlReqTableDelete, TableHdl); }

// Delta is signed and goes out unchanged, and the 32-bit answer is handed back as it came; no
// limit is checked on this side.
int32_t TQvlRemoteSession::QvlTableMoveBy(int32_t TableHdl, int32_t Delta) {
  return Call<int32_t>(
      kQvlReqTableMoveBy,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteInt32(Delta);
      },
      [&] { return FFormatter->ReadInt32(); });
}

// The record number is passed through unchecked, so a number outside the table is for the server
// to answer.
int32_t TQvlRemoteSession::QvlTableSetRecNo(int32_t TableHdl, int32_t RecNo) {
  return Call<int32_t>(
      kQvlReqTableSetRecNo,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteInt32(RecNo);
      },
      [&] { return FFormatter->ReadInt32(); });
}

int32_t TQvlRemoteSession::QvlTableSetSequenceNo(int32_t TableHdl, int32_t SequenceNo) {
  return Call<int32_t>(
      kQvlReqTableSetSequenceNo,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteInt32(SequenceNo);
      },
      [&] { return FFormatter->ReadInt32(); });
}

int32_t TQvlRemoteSession::QvlTableGotoAutoNo(int32_t TableHdl, int32_t AutoNo) {
  return Call<int32_t>(
      kQvlReqTableGotoAutoNo,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteInt32(AutoNo);
      },
      [&] { return FFormatter->ReadInt32(); });
}

// Works like QvlTableMoveBy with one more argument, the restart flag, which has to follow Delta.
int32_t TQvlRemoteSession::QvlTableGotoMark(int32_t TableHdl, int32_t Delta, bool Restart) {
  return Call<int32_t>(
      kQvlReqTableGotoMark,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteInt32(Delta);
        // Flags have no single form on the wire. This one is an Int16 of 1 or 0, others below use
        // WriteWord, and QvlTableLocateRec2 uses WriteBool. Keep the writer each request has,
        // since both ends must agree on it.
        FFormatter->WriteInt16(Restart ? 1 : 0);
      },
      [&] { return FFormatter->ReadInt32(); });
}

// The index name goes before the two bookmarks, and the bookmarks keep their order, because
// swapping them would turn the comparison round.
int16_t TQvlRemoteSession::QvlTableCompareBookmarks(int32_t TableHdl, const char16_t* IndexName, int32_t Bookmark1,
                                                    int32_t Bookmark2) {
  return CallInt16(kQvlReqTableCompareBookmarks, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteZTWideString(QvlTextOf(IndexName));
    FFormatter->WriteInt32(Bookmark1);
    FFormatter->WriteInt32(Bookmark2);
  });
}

int16_t TQvlRemoteSession::QvlTableRefresh(int32_t TableHdl, bool CheckNet) {
  return CallInt16(kQvlReqTableRefresh, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteInt16(CheckNet ? 1 : 0);
  });
}

// The clone is a new table on the server with a handle of its own, so the answer is read with
// ReadHdl and not as a plain number.
int32_t TQvlRemoteSession::QvlTableClone(int32_t TableHdl) {
  return Call<int32_t>(kQvlReqTableClone, [&] { WriteHdl(TableHdl); }, [&] { return ReadHdl(); });
}

// ---------------------------------------------------------------------------
// Records and schema

int16_t TQvlRemoteSession::QvlTableGetRecord(int32_t TableHdl, void* Buffer, int32_t RecBufSize, int32_t* CurRecno) {
  // Refused before anything is sent, so the server is not asked for a record that has nowhere to
  // go. A null CurRecno is accepted: the number is then read and dropped.
  if (Buffer == nullptr) return kBufferTooSmall;
  return Call<int16_t>(
      kQvlReqTableGetRecord,
      [&] {
        WriteHdl(TableHdl);
        // The size is sent as the caller gave it, while the reader limits the block by Keep of the
        // same value. With a RecBufSize of -1 the server sees -1 and at most 0 bytes are stored
        // here.
        FFormatter->WriteInt32(RecBufSize);
      },
      [&] {
        // The reply is the result, the record block and the record number, in that order. All
        // three are read even after a failure, since the number stands behind the block and can
        // only be reached by passing it.
        const int16_t result = FFormatter->ReadInt16();
        // A failed read leaves the caller's record as it was.
        FFormatter->ReadLPData(result >= 0 ? Buffer : nullptr, Keep(RecBufSize));
        const int32_t recNo = FFormatter->ReadInt32();
        if (result >= 0 && CurRecno != nullptr) *CurRecno = recNo;
        return result;
      });
}

int16_t TQvlRemoteSession::QvlTableSetRecord(int32_t TableHdl, const void* Buffer, int32_t RecBufSize) {
  // As locally: no record, nothing sent (the server would store an empty one).
  if (Buffer == nullptr) return kBufferTooSmall;
  // One clamped value serves both the size field and the block, so the two agree: a RecBufSize of
  // -1 is sent as size 0 with an empty block. Buffer must hold at least this many bytes.
  const int32_t size = Keep(RecBufSize);
  return CallInt16(kQvlReqTableSetRecord, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteInt32(size);
    FFormatter->WriteLPData(Buffer, size);
  });
}

int16_t TQvlRemoteSession::QvlTableGetNumFields(int32_t TableHdl) {
  return QvlGenericInt16(kQvlReqTableGetNumFields, TableHdl);
}

int16_t TQvlRemoteSession::QvlTableGetFieldSpec(int32_t TableHdl, int16_t Index, TQvlFieldSpec* FieldSpec) {
  // As locally: no place for the spec, nothing asked.
  if (FieldSpec == nullptr) return kBufferTooSmall;
  return Call<int16_t>(
      kQvlReqTableGetFieldSpec,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteInt16(Index);
      },
      [&] {
        // The result and the spec are both taken from the reply before anything is decided; the
        // caller's spec is replaced as a whole on success and left alone on a negative answer.
        const int16_t result = FFormatter->ReadInt16();
        const TQvlFieldSpec spec = ReadFieldSpec(*FFormatter);
        if (FieldSpec != nullptr && result >= 0) *FieldSpec = spec;
        return result;
      });
}

int16_t TQvlRemoteSession::QvlTableGetFieldSpecs(int32_t TableHdl, TQvlFieldSpec* FieldSpecs, int16_t MaxCount) {
  // The reply gives the count; the answer is the local one: 0 with every
  // spec filled, or -103 with the caller's array untouched when it is too
  // small for them.
  return Call<int16_t>(
      kQvlReqTableGetFieldSpecs, [&] { WriteHdl(TableHdl); },
      [&] {
        // This first value is either an error or the number of specs that follow. A negative one
        // is returned at once, with no spec read.
        const int16_t count = FFormatter->ReadInt16();
        if (count < 0) return count;
        // Checked before the first element is written, so the array is filled completely or not at
        // all. With 12 fields and a MaxCount of 10 the answer is -103; with a MaxCount of 12 it is
        // 0. A null array gives -103 even when the count is 0.
        if (FieldSpecs == nullptr || MaxCount < count) return kBufferTooSmall;
        for (int16_t i = 0; i < count; ++i) FieldSpecs[i] = ReadFieldSpec(*FFormatter);
        return int16_t{0};
      });
}

int16_t TQvlRemoteSession::QvlTableGetDataType(int32_t TableHdl, int16_t FieldNo) {
  return CallInt16(kQvlReqTableGetDataType, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteInt16(FieldNo);
  });
}

int16_t TQvlRemoteSession::QvlTableGetEnumValue(int32_t TableHdl, int16_t FieldNo, const char16_t* EnumStr) {
  return CallInt16(kQvlReqTableGetEnumValue, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteInt16(FieldNo);
    FFormatter->WriteZTWideString(QvlTextOf(EnumStr));
  });
}

int16_t TQvlRemoteSession::QvlTableGetFieldNo(int32_t TableHdl, const char16_t* Name) {
  return CallInt16(kQvlReqTableGetFieldNo, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteZTWideString(QvlTextOf(Name));
  });
}

// The name is asked for with the caller's limit, and the same limit is applied again when the
// reply is read and when it is copied out.
int16_t TQvlRemoteSession::QvlTableGetFieldName(int32_t TableHdl, int16_t FieldNo, char16_t* Name, int16_t MaxLen) {
  return Call<int16_t>(
      kQvlReqTableGetFieldName,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteInt16(FieldNo);
        FFormatter->WriteInt16(MaxLen);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        // This name comes zero-terminated, while the other texts read in these methods come
        // length-prefixed. The reader has to match the form of the reply, or the values behind it
        // would be read from the wrong place.
        const String name = FFormatter->ReadZTWideString(Keep(MaxLen));
        if (result >= 0) QvlCopyText(name, Name, MaxLen);
        return result;
      });
}

// Two texts with two limits, sent as table first and column second, the order in which the texts
// come back.
int16_t TQvlRemoteSession::QvlTableGetBaseField(int32_t TableHdl, int16_t FieldNo, char16_t* TableName,
                                                int16_t TableNameMaxLen, char16_t* ColumnName,
                                                int16_t ColumnNameMaxLen) {
  return Call<int16_t>(
      kQvlReqTableGetBaseField,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteInt16(FieldNo);
        FFormatter->WriteInt16(TableNameMaxLen);
        FFormatter->WriteInt16(ColumnNameMaxLen);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        // Both texts are read before the result is looked at, as the column name can only be
        // reached past the table name. The caller then gets both or neither.
        const String table = FFormatter->ReadLPWideString(Keep(TableNameMaxLen));
        const String column = FFormatter->ReadLPWideString(Keep(ColumnNameMaxLen));
        if (result >= 0) {
          QvlCopyText(table, TableName, TableNameMaxLen);
          QvlCopyText(column, ColumnName, ColumnNameMaxLen);
        }
        return result;
      });
}

int16_t TQvlRemoteSession::QvlTableGetRltnHdl(int32_t TableHdl) {
  // The answer is a relation handle, so it takes the 16-bit counterpart of ReadHdl and becomes a
  // local handle under this session.
  return Call<int16_t>(
      kQvlReqTableGetRltnHdl, [&] { WriteHdl(TableHdl); },
      [&] { return RltnHdlFromServer(FLocalSessHdl, FFormatter->ReadInt16()); });
}

// The limit goes out before the FullName flag. RltnName is written only for a result of 0 or more,
// so after a failure the caller still has the old text.
int16_t TQvlRemoteSession::QvlTableGetRltnName(int32_t TableHdl, char16_t* RltnName, int16_t MaxLen, bool FullName) {
  return Call<int16_t>(
      kQvlReqTableGetRltnName,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteInt16(MaxLen);
        FFormatter->WriteWord(FullName ? 1 : 0);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        const String name = FFormatter->ReadLPWideString(Keep(MaxLen));
        if (result >= 0) QvlCopyText(name, RltnName, MaxLen);
        return result;
      });
}

int16_t TQvlRemoteSession::QvlTableGetRltnVersion(int32_t TableHdl) {
  return QvlGenericInt16(kQvlReqTableGetRltnVersion, TableHdl);
}

// Unlike the methods that refuse a null output before sending, this one asks the server first. A
// negative answer from the server therefore comes before -103: a bad handle together with a null
// TableUsage gives the server's code.
int16_t TQvlRemoteSession::QvlTableGetUsage(int32_t TableHdl, TQvlTableUsage* TableUsage) {
  return Call<int16_t>(
      kQvlReqTableGetUsage, [&] { WriteHdl(TableHdl); },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        FFormatter->ReadInt32();  // the size the server sends; the block says it again
        constexpr int32_t kMax = static_cast<int32_t>(sizeof(TQvlTableUsage));
        std::vector<uint8_t> bytes(static_cast<size_t>(kMax));
        // The vector has room for one local structure and starts zeroed, and the read is limited
        // to that room. The number of bytes that really came is kept, because the decoder is given
        // it along with the data.
        const int32_t got = FFormatter->ReadLPData(bytes.data(), kMax);
        if (result < 0) return result;
        // As locally: a table without a place for its usage is answered so
        // after the server has checked the handle.
        if (TableUsage == nullptr) return kBufferTooSmall;
        DecodeTableUsage(bytes.data(), got, *TableUsage);
        return result;
      });
}

// TextLen is not part of the request, so the server does not learn how much room there is. The
// limit acts only here, when the name is read and copied.
int16_t TQvlRemoteSession::QvlTableGetAccess(int32_t TableHdl, char16_t* AccessName, int16_t TextLen) {
  return Call<int16_t>(
      kQvlReqTableGetAccess, [&] { WriteHdl(TableHdl); },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        const String name = FFormatter->ReadLPWideString(Keep(TextLen));
        if (result >= 0) QvlCopyText(name, AccessName, TextLen);
        return result;
      });
}

int16_t TQvlRemoteSession::QvlTableGetAccessIndex(int32_t TableHdl) {
  return QvlGenericInt16(kQvlReqTableGetAccessIndex, TableHdl);
}

// SwitchMarks goes out as the Int16 it is and is not reduced to 1 or 0 as the bool flags are, so
// other values reach the server too.
int16_t TQvlRemoteSession::QvlTableSetAccess(int32_t TableHdl, const char16_t* Name, int16_t SwitchMarks) {
  return CallInt16(kQvlReqTableSetAccess, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteZTWideString(QvlTextOf(Name));
    FFormatter->WriteInt16(SwitchMarks);
  });
}

int16_t TQvlRemoteSession::QvlTableGetMaxStrLen(int32_t TableHdl, uint16_t Field) {
  return CallInt16(kQvlReqTableGetMaxStrLen, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteWord(Field);
  });
}

// Follows the pattern of the name requests: the limit is sent, the text is read under the same
// limit, and IdInfo is written only for a result of 0 or more.
int16_t TQvlRemoteSession::QvlTableGetIdInfo(int32_t TableHdl, char16_t* IdInfo, int16_t AMaxLen) {
  return Call<int16_t>(
      kQvlReqTableGetIdInfo,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteInt16(AMaxLen);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        const String text = FFormatter->ReadLPWideString(Keep(AMaxLen));
        if (result >= 0) QvlCopyText(text, IdInfo, AMaxLen);
        return result;
      });
}

// ---------------------------------------------------------------------------
// Editing

int16_t TQvlRemoteSession::QvlTableAppendWithIDInfo(int32_t TableHdl, const char16_t* IdInfo) {
  return CallInt16(kQvlReqTableAppendWithIDInfo, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteZTWideString(QvlTextOf(IdInfo));
  });
}

// Both arguments are local table handles and each is translated on its own. The linked table goes
// first and the primary second; exchanging them would reverse the roles.
int16_t TQvlRemoteSession::QvlTableAppendLinked(int32_t LinkedHdl, int32_t PrimaryHdl) {
  return CallInt16(kQvlReqTableAppendLinked, [&] {
    WriteHdl(LinkedHdl);
    WriteHdl(PrimaryHdl);
  });
}

int16_t TQvlRemoteSession::QvlTableAppendDuplicate(int32_t TableHdl) {
  return QvlGenericInt16(kQvlReqTableAppendDuplicate, TableHdl);
}

int16_t TQvlRemoteSession::QvlTableRecalc(int32_t TableHdl) { return QvlGenericInt16(kQvlReqTableRecalc, TableHdl); }

int16_t TQvlRemoteSession::QvlTableEmpty(int32_t TableHdl) { return QvlGenericInt16(kQvlReqTableEmpty, TableHdl); }

int16_t TQvlRemoteSession::QvlTableSetAutoNo(int32_t TableHdl, int32_t AutoNo) {
  return CallInt16(kQvlReqTableSetAutoNo, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteInt32(AutoNo);
  });
}

int32_t TQvlRemoteSession::QvlTableGetAutoNo(int32_t TableHdl) {
  return QvlGenericInt32(kQvlReqTableGetAutoNo, TableHdl);
}

// The field number is 16 bits and the record id 32 bits on the wire, in this order; the widths are
// part of the request and not just of the C++ signature.
int16_t TQvlRemoteSession::QvlTableSetNextRecordId(int32_t TableHdl, int16_t FieldNo, int32_t RecordId) {
  return CallInt16(kQvlReqTableSetNextRecordId, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteInt16(FieldNo);
    FFormatter->WriteInt32(RecordId);
  });
}

// Three record numbers of the same type follow the handle, so a mistaken order would not show in
// the types: primary, old, new.
int16_t TQvlRemoteSession::QvlTableChangeRelEntry(int32_t TableHdl, int32_t PrimAutoNo, int32_t OldAutoNo,
                                                  int32_t NewAutoNo) {
  return CallInt16(kQvlReqTableChangeRelEntry, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteInt32(PrimAutoNo);
    FFormatter->WriteInt32(OldAutoNo);
    FFormatter->WriteInt32(NewAutoNo);
  });
}

// Needs two exchanges: the first asks the server for the record size of the table, the second
// sends the record and creates the related table. RecordBuf must hold a whole record of that size,
// for its length is not passed in and cannot be checked here.
int32_t TQvlRemoteSession::QvlTableCreateRelTable(int32_t TableHdl, const void* RecordBuf,
                                                  const char16_t* AFieldName) {
  const int16_t size = QvlGenericInt16(kQvlReqTableGetRecordSize, TableHdl);
  // A failed size request ends the call; its negative code is returned in the place of a handle.
  if (size < 0) return size;
  // Without a record the block is empty but the size field still carries the record size. For
  // records of 120 bytes a null RecordBuf sends 120 and then a block of 0 bytes.
  const int32_t block = RecordBuf != nullptr ? size : 0;
  return Call<int32_t>(
      kQvlReqTableCreateRelTable,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteInt32(size);
        FFormatter->WriteLPData(RecordBuf, block);
        FFormatter->WriteZTWideString(QvlTextOf(AFieldName));
      },
      [&] { return ReadHdl(); });
}

// The tokens travel as an ANSI string and the source as a wide one, both length-prefixed. Size is
// sent as a separate number and does not shorten the source on this side.
int16_t TQvlRemoteSession::QvlTableTokenize(int32_t TableHdl, std::string_view Tokens, const char16_t* Source,
                                            int32_t Size) {
  return CallInt16(kQvlReqTableTokenize, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteLPAnsiString(Tokens);
    FFormatter->WriteLPWideString(QvlTextOf(Source));
    FFormatter->WriteInt32(Size);
  });
}

// ---------------------------------------------------------------------------
// Indexes, ranges, filters and searching

int16_t TQvlRemoteSession::QvlTableSetIndex(int32_t TableHdl, const char16_t* IndexName, bool Reverse) {
  return CallInt16(kQvlReqTableSetIndex, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteZTWideString(QvlTextOf(IndexName));
    FFormatter->WriteInt16(Reverse ? 1 : 0);
  });
}

int16_t TQvlRemoteSession::QvlTableSetSortOrder(int32_t TableHdl, const char16_t* SortOrder) {
  return CallInt16(kQvlReqTableSetSortOrder, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteZTWideString(QvlTextOf(SortOrder));
  });
}

// Both bounds are record images of the same length and both are required; one null pointer refuses
// the call before anything is sent. Each buffer must hold BufferSize bytes, as the one size is
// used for both blocks.
int16_t TQvlRemoteSession::QvlTableSetRange(int32_t TableHdl, const void* RangeLower, const void* RangeUpper,
                                            int32_t BufferSize, int16_t FieldCountStart, int16_t FieldCountEnd) {
  if (RangeLower == nullptr || RangeUpper == nullptr) return kBufferTooSmall;
  const int32_t size = Keep(BufferSize);
  return CallInt16(kQvlReqTableSetRange, [&] {
    WriteHdl(TableHdl);
    // The size stands ahead of the two blocks although each block carries its own length as well.
    // A negative BufferSize makes all three 0.
    FFormatter->WriteInt32(size);
    FFormatter->WriteLPData(RangeLower, size);
    FFormatter->WriteLPData(RangeUpper, size);
    FFormatter->WriteInt16(FieldCountStart);
    FFormatter->WriteInt16(FieldCountEnd);
  });
}

int16_t TQvlRemoteSession::QvlTableClearRange(int32_t TableHdl) {
  return QvlGenericInt16(kQvlReqTableClearRange, TableHdl);
}

// The filter text goes first, then Mode unchanged, then the background flag as an Int16 of 1 or 0.
int16_t TQvlRemoteSession::QvlTableSetSQLFilter(int32_t TableHdl, const char16_t* SQLFilter, int16_t Mode,
                                                bool Background) {
  return CallInt16(kQvlReqTableSetSQLFilter, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteZTWideString(QvlTextOf(SQLFilter));
    FFormatter->WriteInt16(Mode);
    FFormatter->WriteInt16(Background ? 1 : 0);
  });
}

int16_t TQvlRemoteSession::QvlTableActivateFilter(int32_t TableHdl, bool Active) {
  return CallInt16(kQvlReqTableActivateFilter, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteInt16(Active ? 1 : 0);
  });
}

int16_t TQvlRemoteSession::QvlTableSetWordFilter(int32_t TableHdl, const char16_t* FulltextIndexName,
                                                 const char16_t* Words, int16_t Mode) {
  return CallInt16(kQvlReqTableSetWordFilter, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteZTWideString(QvlTextOf(FulltextIndexName));
    FFormatter->WriteZTWideString(QvlTextOf(Words));
    FFormatter->WriteInt16(Mode);
  });
}

int32_t TQvlRemoteSession::QvlTableMarkFullText(int32_t TableHdl, const TQvlFullTextSearch& FullTextSearch,
                                                bool AndMarks) {
  // The search is turned into its fixed wire layout before the exchange starts, so the writer only
  // copies finished bytes and the layout of the C++ structure never reaches the wire.
  const TQvlWireFullTextSearch bytes = EncodeFullTextSearch(FullTextSearch);
  return Call<int32_t>(
      kQvlReqTableMarkFullText,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteLPData(bytes.data(), kQvlWireFullTextSearchSize);
        FFormatter->WriteWord(AndMarks ? 1 : 0);
      },
      [&] { return FFormatter->ReadInt32(); });
}

// ExactMatch is an output only here: its old value is not sent. It may be null, but the value is
// still read from the reply.
int32_t TQvlRemoteSession::QvlTableLocateRec1(int32_t TableHdl, const char16_t* IndexName, const char16_t* IndexStr,
                                              int16_t IndexItemCount, bool* ExactMatch) {
  return Call<int32_t>(
      kQvlReqTableLocateRec1,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteZTWideString(QvlTextOf(IndexName));
        FFormatter->WriteZTWideString(QvlTextOf(IndexStr));
        FFormatter->WriteInt16(IndexItemCount);
      },
      [&] {
        const int32_t result = FFormatter->ReadInt32();
        const int16_t exact = FFormatter->ReadInt16();
        // Set whatever the result is, also for a negative one, so the caller should look at the
        // result before trusting the flag.
        if (ExactMatch != nullptr) *ExactMatch = exact != 0;
        return result;
      });
}

// Searches by a record image where QvlTableLocateRec1 searches by text. The size of the image is
// asked from the server in an exchange of its own, and RecordBuffer must hold that many bytes. The
// null check stands before that request, so a missing buffer costs no exchange.
int32_t TQvlRemoteSession::QvlTableLocateRec2(int32_t TableHdl, const char16_t* IndexName, const void* RecordBuffer,
                                              int16_t IndexItemCount, bool* ExactMatch) {
  if (RecordBuffer == nullptr) return kBufferTooSmall;
  const int16_t size = QvlGenericInt16(kQvlReqTableGetRecordSize, TableHdl);
  if (size < 0) return size;
  return Call<int32_t>(
      kQvlReqTableLocateRec2,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteZTWideString(QvlTextOf(IndexName));
        FFormatter->WriteInt32(size);
        FFormatter->WriteLPData(RecordBuffer, size);
        FFormatter->WriteInt16(IndexItemCount);
        // Here ExactMatch goes both ways: the caller's value is sent and then replaced by the
        // answer. A null pointer is sent as false. The caller must therefore set the variable
        // before the call.
        FFormatter->WriteBool(ExactMatch != nullptr && *ExactMatch);
      },
      [&] {
        const int32_t result = FFormatter->ReadInt32();
        const bool exact = FFormatter->ReadBool();
        if (ExactMatch != nullptr) *ExactMatch = exact;
        return result;
      });
}

int16_t TQvlRemoteSession::QvlTableLocateRec3(int32_t TableHdl, const char16_t* SearchCondition, int16_t Mode) {
  return CallInt16(kQvlReqTableLocateRec3, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteZTWideString(QvlTextOf(SearchCondition));
    FFormatter->WriteInt16(Mode);
  });
}

int32_t TQvlRemoteSession::QvlTableFindLinkedRecordId(int32_t TableHdl, int16_t FieldNo, const char16_t* IdInfo,
                                                      int16_t* MatchKind) {
  return Call<int32_t>(
      kQvlReqTableFindLinkedRecordId,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteInt16(FieldNo);
        FFormatter->WriteZTWideString(QvlTextOf(IdInfo));
      },
      [&] {
        const int32_t result = FFormatter->ReadInt32();
        const int16_t kind = FFormatter->ReadInt16();
        // The kind is stored for any result, negative ones included; with a null pointer it is
        // read and dropped.
        if (MatchKind != nullptr) *MatchKind = kind;
        return result;
      });
}

int16_t TQvlRemoteSession::QvlTableGetLinkInfo1(int32_t TableHdl, int16_t FieldNo, int32_t RecordId,
                                                char16_t* LinkInfo, int16_t MaxLen) {
  return Call<int16_t>(
      kQvlReqTableGetLinkInfo1,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteInt16(FieldNo);
        FFormatter->WriteInt32(RecordId);
        FFormatter->WriteInt16(MaxLen);
      },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        const String text = FFormatter->ReadLPWideString(Keep(MaxLen));
        // Stricter than the other text requests, which copy for any result of 0 or more: here only
        // 0 copies the text. A positive result is returned with LinkInfo untouched.
        if (result == 0) QvlCopyText(text, LinkInfo, MaxLen);
        return result;
      });
}

// Both table handles are translated, the table first and its master second. The answer is a new
// table handle and so comes through ReadHdl.
int32_t TQvlRemoteSession::QvlTableLink(int32_t TableHdl, int32_t MasterTableHdl, int32_t RecNo,
                                        const char16_t* AStaticLink, const char16_t* ASortBy) {
  return Call<int32_t>(
      kQvlReqTableLink,
      [&] {
        WriteHdl(TableHdl);
        WriteHdl(MasterTableHdl);
        FFormatter->WriteInt32(RecNo);
        FFormatter->WriteZTWideString(QvlTextOf(AStaticLink));
        FFormatter->WriteZTWideString(QvlTextOf(ASortBy));
      },
      [&] { return ReadHdl(); });
}

int16_t TQvlRemoteSession::QvlTableCheckReplacement(int32_t TableHdl, const char16_t* Replacement) {
  return CallInt16(kQvlReqTableCheckReplacement, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteZTWideString(QvlTextOf(Replacement));
  });
}

// Selection goes before Replacement; both are plain texts, so exchanging them would still make a
// well-formed request with another meaning. The 32-bit answer is returned as it came.
int32_t TQvlRemoteSession::QvlTableReplace(int32_t TableHdl, const char16_t* Selection, const char16_t* Replacement,
                                           bool DoTrans) {
  return Call<int32_t>(
      kQvlReqTableReplace,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteZTWideString(QvlTextOf(Selection));
        FFormatter->WriteZTWideString(QvlTextOf(Replacement));
        FFormatter->WriteInt16(DoTrans ? 1 : 0);
      },
      [&] { return FFormatter->ReadInt32(); });
}

int32_t TQvlRemoteSession::QvlTableExportToQvl(int32_t TableHdl, const char16_t* PathName, TColumnList TargetColumns,
                                               const char16_t* Condition) {
  // At most 32767 columns are sent; a longer list is cut to its first 32767 entries. The count is
  // fixed before the exchange so that the count field, the byte length and the loop use the same
  // number.
  const auto count = static_cast<int32_t>(std::min<size_t>(TargetColumns.size(), 32767));
  return Call<int32_t>(
      kQvlReqTableExportToQvl,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteZTWideString(QvlTextOf(PathName));
        // The columns form a length-prefixed block written by hand: the count, the length in
        // bytes, then the numbers. Three columns are sent as 3, 6 and three Int16 values. Changing
        // the width of an entry means changing the factor in the length too.
        FFormatter->WriteInt32(count);
        // The column numbers as Int16 each, little-endian like every field.
        FFormatter->WriteInt32(count * 2);
        for (int32_t i = 0; i < count; ++i) FFormatter->WriteInt16(TargetColumns[static_cast<size_t>(i)]);
        FFormatter->WriteZTWideString(QvlTextOf(Condition));
      },
      [&] { return FFormatter->ReadInt32(); });
}

// ---------------------------------------------------------------------------
// Marks and locks

int32_t TQvlRemoteSession::QvlTableMark(int32_t TableHdl, const char16_t* Expression, int16_t Mode) {
  return Call<int32_t>(
      kQvlReqTableMark,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteZTWideString(QvlTextOf(Expression));
        FFormatter->WriteInt16(Mode);
      },
      [&] { return FFormatter->ReadInt32(); });
}

// Returns the number of marks the server reports, not the number stored. With 500 marks and a
// MaxCount of 100, 100 numbers are stored and 500 is returned, which tells the caller that the
// array was too short. A null RecNos asks for the count alone. MaxCount itself is not sent.
int32_t TQvlRemoteSession::QvlTableGetMarks(int32_t TableHdl, int32_t* RecNos, int32_t MaxCount) {
  return Call<int32_t>(
      kQvlReqTableGetMarks, [&] { WriteHdl(TableHdl); },
      [&] {
        const int32_t count = FFormatter->ReadInt32();
        // A negative count is an error code and becomes 0 numbers to read. Keep is needed on the
        // upper bound as well: std::clamp is undefined when the upper bound lies below the lower
        // one, as a negative MaxCount would make it.
        const int32_t keep = RecNos != nullptr ? std::clamp(count, 0, Keep(MaxCount)) : 0;
        for (int32_t i = 0; i < keep; ++i) RecNos[i] = FFormatter->ReadInt32();
        return count;
      });
}

int32_t TQvlRemoteSession::QvlTableGetNumMarks(int32_t TableHdl) {
  return QvlGenericInt32(kQvlReqTableGetNumMarks, TableHdl);
}

int16_t TQvlRemoteSession::QvlTableToggleMark(int32_t TableHdl) {
  return QvlGenericInt16(kQvlReqTableToggleMark, TableHdl);
}

int16_t TQvlRemoteSession::QvlTableIsMarked(int32_t TableHdl, int32_t RecNo) {
  return CallInt16(kQvlReqTableIsMarked, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteInt32(RecNo);
  });
}

int16_t TQvlRemoteSession::QvlTableUnmark(int32_t TableHdl) { return QvlGenericInt16(kQvlReqTableUnmark, TableHdl); }

int32_t TQvlRemoteSession::QvlTableMarkDoubles(int32_t TableHdl) {
  return QvlGenericInt32(kQvlReqTableMarkDoubles, TableHdl);
}

int16_t TQvlRemoteSession::QvlTableDeleteMarkedRecs(int32_t TableHdl, bool DoTrans) {
  return CallInt16(kQvlReqTableDeleteMarkedRecs, [&] {
    WriteHdl(TableHdl);
    // The same kind of flag as in QvlTableReplace, but written with WriteWord here and with
    // WriteInt16 there.
    FFormatter->WriteWord(DoTrans ? 1 : 0);
  });
}

int16_t TQvlRemoteSession::QvlTableSortMarkedRecs(int32_t TableHdl, const char16_t* IndexDesc) {
  return CallInt16(kQvlReqTableSortMarkedRecs, [&] {
    WriteHdl(TableHdl);
    // The index description is length-prefixed, unlike the zero-terminated index names of the
    // methods above.
    FFormatter->WriteLPWideString(QvlTextOf(IndexDesc));
  });
}

int16_t TQvlRemoteSession::QvlTableLock(int32_t TableHdl, int16_t LockType, int32_t TimeOut) {
  // The wire has 16 bits for the time-out, so larger values are held at the limit: 70000 is sent
  // as 32767. A bare cast would wrap it to 4464. Small negative values such as -1 pass unchanged.
  const auto timeOut = static_cast<int16_t>(
      std::clamp<int32_t>(TimeOut, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
  return CallInt16(kQvlReqTableLock, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteInt16(LockType);
    FFormatter->WriteInt16(timeOut);
  });
}

// The lock type is sent again, so the caller must name the same type it gave to QvlTableLock.
int16_t TQvlRemoteSession::QvlTableUnlock(int32_t TableHdl, int16_t LockType) {
  return CallInt16(kQvlReqTableUnlock, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteInt16(LockType);
  });
}

// ---------------------------------------------------------------------------
// Blob transfer

int32_t TQvlRemoteSession::QvlTableInitGetBlob(int32_t TableHdl, int16_t FieldNo, int32_t MaxSize,
                                               uint16_t* BlobType) {
  return Call<int32_t>(
      kQvlReqTableInitGetBlob,
      [&] {
        WriteHdl(TableHdl);
        FFormatter->WriteInt16(FieldNo);
        FFormatter->WriteInt32(MaxSize);
      },
      [&] {
        const int32_t size = FFormatter->ReadInt32();
        const uint16_t type = FFormatter->ReadWord();
        if (BlobType != nullptr) *BlobType = type;
        return size;
      });
}

// Fetches the value announced by QvlTableInitGetBlob piece by piece and then ends the transfer
// with a closing request. BlobBuffer must hold Size bytes. With a Size of 0 or less no chunk is
// asked for, but the closing request is still sent.
int16_t TQvlRemoteSession::QvlTablePerformGetBlob(int32_t TableHdl, void* BlobBuffer, int32_t Size) {
  if (BlobBuffer == nullptr && Size > 0) return kBufferTooSmall;
  auto* buffer = static_cast<uint8_t*>(BlobBuffer);
  int16_t failed = 0;
  for (int32_t offset = 0; offset < Size;) {
    // The last piece is only what remains: a Size of 10000 gives 4096, 4096 and 1808. Since count
    // never exceeds Size - offset, the writes stay within the buffer and offset cannot pass Size.
    const int32_t count = std::min(kGetBlobChunk, Size - offset);
    const int16_t rc = Call<int16_t>(
        kQvlReqTableGetBlobChunk,
        [&] {
          WriteHdl(TableHdl);
          FFormatter->WriteInt32(offset);
          FFormatter->WriteInt32(count);
        },
        [&]() -> int16_t {
          // A server that cannot give the chunk says so here: its bytes
          // are no part of the value.
          const int16_t answer = FFormatter->ReadInt16();
          if (answer < 0) return answer;
          if (buffer != nullptr) {
            // The bytes come without a length of their own, so exactly the number asked for is
            // read. This is why the answer code has to be checked first.
            FFormatter->ReadData(buffer + offset, count);
          } else {
            FFormatter->Skip(count);
          }
          return 0;
        });
    // The reader gives 0 or a negative code, so anything else than 0 ends the loop. The pieces
    // already stored stay in the buffer, and after a failure its content is incomplete.
    if (rc != 0) {
      failed = rc;
      break;
    }
    offset += count;
  }
  // Sent after a broken transfer too, so that the server is told the transfer is over. It comes
  // after the loop and not inside it, as it must run exactly once.
  const int16_t answer = QvlGenericInt16(kQvlReqTableDoneGetBlob, TableHdl);
  // The failure of a chunk wins over the answer to the closing request, since it is the earlier
  // cause. Without one, a negative closing answer is returned and any other becomes 0.
  if (failed < 0) return failed;
  return answer >= 0 ? int16_t{0} : answer;
}

// First step of storing a blob: names the field and the total size. The chunks that follow carry
// neither, so they depend on this call having been made for the same table.
int16_t TQvlRemoteSession::QvlTableInitSetBlob(int32_t TableHdl, int16_t FieldNo, int32_t Size) {
  return CallInt16(kQvlReqTableInitSetBlob, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteInt16(FieldNo);
    FFormatter->WriteInt32(Size);
  });
}

// Start is the byte offset of the piece within the whole value. No limit is put on Size here;
// QvlTableSetBlob keeps its pieces to kSetBlobChunk, and a direct caller has to choose its own.
int16_t TQvlRemoteSession::QvlTableSetBlobChunk(int32_t TableHdl, int32_t Start, const void* Chunk, int32_t Size) {
  return CallInt16(kQvlReqTableSetBlobChunk, [&] {
    WriteHdl(TableHdl);
    FFormatter->WriteInt32(Start);
    FFormatter->WriteLPData(Chunk, Size);
  });
}

int16_t TQvlRemoteSession::QvlTableDoneSetBlob(int32_t TableHdl) {
  return QvlGenericInt16(kQvlReqTableDoneSetBlob, TableHdl);
}

// Runs the whole upload from the three steps above: announce, send the pieces in rising order,
// close. Blob may be null only when Size is 0 or less.
int16_t TQvlRemoteSession::QvlTableSetBlob(int32_t TableHdl, int16_t FieldNo, const void* Blob, int32_t Size) {
  if (Blob == nullptr && Size > 0) return kBufferTooSmall;
  int16_t last = QvlTableInitSetBlob(TableHdl, FieldNo, Size);
  // An empty value is complete with the announcement: no piece and no closing request follow, and
  // the answer to the first request is the result. A refused announcement ends here as well, as
  // there is no transfer to close.
  if (last < 0 || Size <= 0) return last;
  const auto* bytes = static_cast<const uint8_t*>(Blob);
  int16_t failed = 0;
  for (int32_t start = 0; start < Size;) {
    // For 70000 bytes the pieces start at 0, 32768 and 65536, and the last one has 4464 bytes.
    const int32_t count = std::min(kSetBlobChunk, Size - start);
    last = QvlTableSetBlobChunk(TableHdl, start, bytes + start, count);
    if (last < 0) {
      failed = last;
      break;
    }
    start += count;
  }
  // The closing request is sent after a failed piece too. Its answer is kept apart from the
  // failure, so a successful close cannot hide that a piece was refused.
  const int16_t done = QvlTableDoneSetBlob(TableHdl);
  if (failed < 0) return failed;
  if (done < 0) return done;
  // With no error on the way, the answer to the last piece is returned. It is 0 or more, but not
  // reduced to 0 as in QvlTablePerformGetBlob.
  return last;
}

// ---------------------------------------------------------------------------
// Statements

int32_t TQvlRemoteSession::QvlSessCreateStatement() {
  // A statement belongs to the session, so the request names the server's session handle. The new
  // handle goes through the same translation as a table's, which is why the statement methods
  // below can use WriteHdl.
  return Call<int32_t>(
      kQvlReqSessCreateStatement, [&] { FFormatter->WriteInt16(FRemoteSessHdl); }, [&] { return ReadHdl(); });
}

// Row and Col may each be null. Both numbers are read in any case, and they are stored whatever
// the result is, unlike the text outputs above, which are left alone after a failure.
int16_t TQvlRemoteSession::QvlStmtGetErrorPos(int32_t StmtHdl, int32_t* Row, int32_t* Col) {
  return Call<int16_t>(
      kQvlReqStmtGetErrorPos, [&] { WriteHdl(StmtHdl); },
      [&] {
        const int16_t result = FFormatter->ReadInt16();
        const int32_t row = FFormatter->ReadInt32();
        const int32_t col = FFormatter->ReadInt32();
        if (Row != nullptr) *Row = row;
        if (Col != nullptr) *Col = col;
        return result;
      });
}

int16_t TQvlRemoteSession::QvlStmtIsPrepared(int32_t StmtHdl) { return QvlGenericInt16(kQvlReqStmtIsPrepared, StmtHdl); }

int16_t TQvlRemoteSession::QvlStmtSetCompat(int32_t StmtHdl, int16_t Compat) {
  return CallInt16(kQvlReqStmtSetCompat, [&] {
    WriteHdl(StmtHdl);
    FFormatter->WriteInt16(Compat);
  });
}

int16_t TQvlRemoteSession::QvlStmtUnprepare(int32_t StmtHdl) { return QvlGenericInt16(kQvlReqStmtUnprepare, StmtHdl); }

// The statement text is length-prefixed, while parameter names and values go zero-terminated.
int16_t TQvlRemoteSession::QvlStmtSetSqlText(int32_t StmtHdl, const char16_t* SqlText) {
  return CallInt16(kQvlReqStmtSetSqlText, [&] {
    WriteHdl(StmtHdl);
    FFormatter->WriteLPWideString(QvlTextOf(SqlText));
  });
}

int16_t TQvlRemoteSession::QvlStmtAddParam(int32_t StmtHdl, const char16_t* ParamName, int16_t ParamType,
                                           int32_t ParamSpec) {
  // ParamSpec has 16 bits on the wire and is held at the limits of that type: 40000 is sent as
  // 32767, where a bare cast would make it -25536.
  const auto spec = static_cast<int16_t>(
      std::clamp<int32_t>(ParamSpec, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
  return CallInt16(kQvlReqStmtAddParam, [&] {
    WriteHdl(StmtHdl);
    FFormatter->WriteZTWideString(QvlTextOf(ParamName));
    FFormatter->WriteInt16(ParamType);
    FFormatter->WriteInt16(spec);
  });
}

// The value goes as text and ParamSize as a separate number behind it. The check below refuses
// only a value that starts with a zero and has a size above 0; an empty text with a ParamSize of 0
// passes and is sent as an empty value.
int16_t TQvlRemoteSession::QvlStmtSetParam(int32_t StmtHdl, const char16_t* ParamName, const char16_t* ParamValue,
                                           int32_t ParamSize) {
  // A binary value starts with its zero header word: as zero-terminated
  // text the server would receive an empty value.
  if (ParamValue != nullptr && ParamSize > 0 && ParamValue[0] == 0) return kQvlResultNotSupported;
  return CallInt16(kQvlReqStmtSetParam, [&] {
    WriteHdl(StmtHdl);
    FFormatter->WriteZTWideString(QvlTextOf(ParamName));
    FFormatter->WriteZTWideString(QvlTextOf(ParamValue));
    FFormatter->WriteInt32(ParamSize);
  });
}

int16_t TQvlRemoteSession::QvlStmtPrepare(int32_t StmtHdl, int16_t CursorType) {
  return CallInt16(kQvlReqStmtPrepare, [&] {
    WriteHdl(StmtHdl);
    FFormatter->WriteInt16(CursorType);
  });
}

int32_t TQvlRemoteSession::QvlStmtExecute(int32_t StmtHdl) { return QvlGenericInt32(kQvlReqStmtExecute, StmtHdl); }

// The answer is a table handle, made local by ReadHdl, so the result can be used with the table
// methods of this session.
int32_t TQvlRemoteSession::QvlStmtCreateResultTableHdl(int32_t StmtHdl) {
  return Call<int32_t>(kQvlReqStmtCreateResultTableHdl, [&] { WriteHdl(StmtHdl); }, [&] { return ReadHdl(); });
}

int16_t TQvlRemoteSession::QvlStmtDelete(int32_t StmtHdl) { return QvlGenericInt16(kQvlReqStmtDelete, StmtHdl); }

int16_t TQvlRemoteSession::QvlStmtClearParams(int32_t StmtHdl) {
  return QvlGenericInt16(kQvlReqStmtClearParams, StmtHdl);
}

}  // namespace engine
