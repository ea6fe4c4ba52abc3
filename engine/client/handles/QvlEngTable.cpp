// The handle interface's table functions, part one: opening and closing
// table handles, moving through them, reading records and their schema,
// and editing records.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngFrame.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/handles/QvlEngTableFrame.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/storage/files/QvlLocks.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlRelation.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/table/QvlBaseTable.h"

namespace engine {

namespace {

// Also the answer for a null pointer where the caller has to supply a buffer or record, so this
// code alone does not tell a missing buffer from a short one.
constexpr int16_t kQvlBufferTooSmall = -103;
constexpr int16_t kQvlReadOnlyTable = -30;


// Field numbers count from 1: with 5 fields, 1 to 5 pass while 0 and 6 are refused. Callers test
// this before handing the number to a cursor method whose own result could not be told from a bad
// field number.
bool ValidFieldNo(const TQvlCursor& Cursor, int32_t FieldNo) {
  return FieldNo >= 1 && FieldNo <= Cursor.GetCountFields();
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and closing

int32_t QvlTableCreate(int16_t RltnHdl, const char16_t* Name) {
  // The guard wants a session handle, and here it is worked out from the relation handle, since
  // the caller passes no session of its own.
  return QvlGuard<int32_t>([RltnHdl] { return TRelationList::GetSessionHandle(RltnHdl); }, [&]() -> int32_t {
    switch (ClassifyRltnHdl(RltnHdl)) {
      case kQvlHdlLocal: {
        // A relation handle holds two things, the session handle and the relation's index within
        // that session. Both are taken out of it here, and the cursor is built from those parts,
        // not from the handle itself.
        TQvlLocalSession* session = GetLocalSessionByHdl(TRelationList::GetSessionHandle(RltnHdl));
        if (session == nullptr) return kQvlInvalidRltnHdl;
        const TQvlRltnIdx rltnIdx = TRelationList::GetRltnIdx(RltnHdl);
        const String name = InText(Name);
        // The table handle is settled first and then passed to this factory, because the cursor
        // takes its own handle as a constructor argument. The factory returns sole ownership of
        // the new cursor to CreateTableCursor.
        return CreateTableCursor([&](int32_t TableHdl) {
          return std::make_unique<TQvlCursor>(TableHdl, *session, rltnIdx, name);
        });
      }
      case kQvlHdlRemote:
        return GetRemoteSessionOfRltnHdl(RltnHdl)->QvlTableCreate(RltnHdl, Name);
      default:
        return kQvlInvalidRltnHdl;
    }
  });
}

int16_t QvlTableDelete(int32_t TableHdl) {
  return OnCursor<int16_t>(TableHdl, [TableHdl](TQvlCursor& Cursor) -> int16_t {
    // The catalog and the temporary flag are fetched while the cursor still exists. Reading either
    // of them through Cursor after FreeTableCursor would use an object that has been given up.
    TQvlCatalog& catalog = Cursor.Catalog();
    const bool temporary = Cursor.Relation().Temporary;
    // The cursor has to go before the catalog is asked to close unneeded tables, or this handle
    // would still count as a reader of the result relation.
    FreeTableCursor(TableHdl);
    // A result relation nobody reads any more is closed with its files.
    if (temporary) catalog.CloseUnneededTables(true, false);
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableDelete(TableHdl); });
}

int16_t QvlTableSetOnChange(int32_t TableHdl, TQvlEngTableCallback Callback) {
  // Local only: a remote handle is no handle here.
  const auto remote = [](TQvlRemoteSession&) -> int16_t { return kQvlInvalidTableHdl; };
  // A null callback removes the notification. It is handled apart from the rest because a lambda
  // wrapped around a null pointer would look like a set procedure and crash when called.
  return OnCursor<int16_t>(TableHdl, [Callback](TQvlCursor& Cursor) -> int16_t {
    if (Callback == nullptr) {
      Cursor.SetOnChangeProc(nullptr);
    } else {
      // The function pointer is captured by value, since the cursor keeps this closure after the
      // call has returned. Capturing by reference would leave it pointing at a dead parameter.
      Cursor.SetOnChangeProc([Callback](int16_t SessHdl, int32_t Hdl, int32_t RecNo1, int32_t RecNo2) {
        Callback(SessHdl, Hdl, RecNo1, RecNo2);
      });
    }
    return 0;
  }, remote);
}

int16_t QvlTableRefresh(int32_t TableHdl, bool CheckNet) {
  // CheckNet goes to the cursor or to the server unchanged, and the result of the refresh is the
  // result of the call.
  return OnCursor<int16_t>(
      TableHdl, [CheckNet](TQvlCursor& Cursor) { return Cursor.Refresh(CheckNet); },
      [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableRefresh(TableHdl, CheckNet); });
}

// ---------------------------------------------------------------------------
// Position

int32_t QvlTableFirst(int32_t TableHdl) {
  // The remote branch sends a generic request made of a request code and the table handle, which
  // is enough for a call without further arguments. Functions that also take a distance, a number
  // or a buffer go through a session method of their own.
  return OnCursor<int32_t>(
      TableHdl, [](TQvlCursor& Cursor) -> int32_t { return Cursor.First(); },
      [&](TQvlRemoteSession& S) -> int32_t { return S.QvlGenericInt32(kQvlReqTableFirst, TableHdl); });
}

int32_t QvlTableLast(int32_t TableHdl) {
  return OnCursor<int32_t>(
      TableHdl, [](TQvlCursor& Cursor) -> int32_t { return Cursor.Last(); },
      [&](TQvlRemoteSession& S) -> int32_t { return S.QvlGenericInt32(kQvlReqTableLast, TableHdl); });
}

int32_t QvlTableMoveBy(int32_t TableHdl, int32_t Delta) {
  // Delta is passed on without a range check, and the cursor's answer is returned as it is.
  // Callers therefore get the cursor's own result for a move past either end.
  return OnCursor<int32_t>(
      TableHdl, [Delta](TQvlCursor& Cursor) -> int32_t { return Cursor.MoveBy(Delta); },
      [&](TQvlRemoteSession& S) -> int32_t { return S.QvlTableMoveBy(TableHdl, Delta); });
}

int32_t QvlTableGetRecNo(int32_t TableHdl) {
  return OnCursorValue<int32_t>(
      TableHdl, [](TQvlCursor& Cursor) { return Cursor.GetRecordNo(); },
      [&](TQvlRemoteSession& S) -> int32_t { return S.QvlGenericInt32(kQvlReqTableGetRecNo, TableHdl); });
}

int32_t QvlTableSetRecNo(int32_t TableHdl, int32_t RecNo) {
  return OnCursor<int32_t>(
      TableHdl, [RecNo](TQvlCursor& Cursor) { return Cursor.SetRecordNo(RecNo); },
      [&](TQvlRemoteSession& S) -> int32_t { return S.QvlTableSetRecNo(TableHdl, RecNo); });
}

int32_t QvlTableGetRowCount(int32_t TableHdl) {
  return OnCursor<int32_t>(
      TableHdl, [](TQvlCursor& Cursor) { return Cursor.RowCount(); },
      [&](TQvlRemoteSession& S) -> int32_t { return S.QvlGenericInt32(kQvlReqTableGetRowCount, TableHdl); });
}

int32_t QvlTableGetSequenceNo(int32_t TableHdl) {
  return OnCursorValue<int32_t>(
      TableHdl, [](TQvlCursor& Cursor) { return Cursor.GetSequenceNo(); },
      [&](TQvlRemoteSession& S) -> int32_t { return S.QvlGenericInt32(kQvlReqTableGetSequenceNo, TableHdl); });
}

int32_t QvlTableSetSequenceNo(int32_t TableHdl, int32_t SequenceNo) {
  return OnCursor<int32_t>(
      TableHdl, [SequenceNo](TQvlCursor& Cursor) { return Cursor.SetSequenceNo(SequenceNo); },
      [&](TQvlRemoteSession& S) -> int32_t { return S.QvlTableSetSequenceNo(TableHdl, SequenceNo); });
}

int16_t QvlTableIsSequenced(int32_t TableHdl) {
  // The cursor's answer is reduced to 1 or 0. A negative result also becomes 0, so a caller cannot
  // tell a failed query from a table that is not sequenced.
  return OnCursor<int16_t>(
      TableHdl, [](TQvlCursor& Cursor) -> int16_t { return Cursor.IsSequenced() > 0 ? 1 : 0; },
      [&](TQvlRemoteSession& S) -> int16_t { return S.QvlGenericInt16(kQvlReqTableIsSequenced, TableHdl); });
}

int32_t QvlTableGotoMark(int32_t TableHdl, int32_t Delta, bool Restart) {
  return OnCursor<int32_t>(
      TableHdl, [&](TQvlCursor& Cursor) { return Cursor.GotoMark(Delta, Restart); },
      [&](TQvlRemoteSession& S) -> int32_t { return S.QvlTableGotoMark(TableHdl, Delta, Restart); });
}

// ---------------------------------------------------------------------------
// Records and schema

int16_t QvlTableGetRecord(int32_t TableHdl, void* Buffer, int32_t RecBufSize, int32_t* CurRecno) {
  return OnCursorGuarded<int16_t>(TableHdl, kQvlEngineFailure, [&](TQvlCursor& Cursor) -> int16_t {
    // The record is copied whole: a smaller buffer would be overrun.
    if (Buffer == nullptr || RecBufSize < Cursor.GetRecordSize()) return kQvlBufferTooSmall;
    // GetRecord is told no size, so the test above is the only limit on what it writes. A buffer
    // larger than the record is accepted: with a record size of 120, 120 and 200 pass and 119 is
    // refused.
    Cursor.GetRecord(static_cast<uint8_t*>(Buffer));
    // The record number is optional. It is written only after the size test has passed, so a
    // refused call leaves the caller's variable as it was.
    if (CurRecno != nullptr) *CurRecno = Cursor.GetRecordNo();
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableGetRecord(TableHdl, Buffer, RecBufSize, CurRecno); });
}

int16_t QvlTableSetRecord(int32_t TableHdl, const void* Buffer, int32_t RecBufSize) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) -> int16_t {
    // The record is read whole: a smaller buffer would be overread.
    if (Buffer == nullptr || RecBufSize < Cursor.GetRecordSize()) return kQvlBufferTooSmall;
    // As with reading, the cursor learns nothing of the buffer's size and relies on the test
    // above. Its status is returned unchanged.
    return Cursor.SetRecord(static_cast<const uint8_t*>(Buffer));
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableSetRecord(TableHdl, Buffer, RecBufSize); });
}

int32_t QvlTableGetRecordSize(int32_t TableHdl) {
  return OnCursor<int32_t>(
      TableHdl, [](TQvlCursor& Cursor) { return Cursor.GetRecordSize(); },
      [&](TQvlRemoteSession& S) -> int32_t { return S.QvlGenericInt16(kQvlReqTableGetRecordSize, TableHdl); });
}

int16_t QvlTableGetNumFields(int32_t TableHdl) {
  return OnCursor<int16_t>(
      TableHdl, [](TQvlCursor& Cursor) { return static_cast<int16_t>(Cursor.GetCountFields()); },
      [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableGetNumFields(TableHdl); });
}

int16_t QvlTableGetFieldSpec(int32_t TableHdl, int16_t FieldNo, TQvlFieldSpec* FieldSpec) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) -> int16_t {
    // A null record is reported as a buffer that is too small. The field number is not tested
    // here, so the answer for an unknown field is the one GetFieldSpec gives.
    if (FieldSpec == nullptr) return kQvlBufferTooSmall;
    return Cursor.GetFieldSpec(FieldNo, *FieldSpec);
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableGetFieldSpec(TableHdl, FieldNo, FieldSpec); });
}

int16_t QvlTableGetFieldSpecs(int32_t TableHdl, TQvlFieldSpec* FieldSpecs, int16_t MaxCount) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) -> int16_t {
    const int32_t count = Cursor.GetCountFields();
    // MaxCount is a number of records, not of bytes. The call is all or nothing: for 12 columns
    // and room for 10 it fails before writing any record.
    if (FieldSpecs == nullptr || MaxCount < count) return kQvlBufferTooSmall;
    // Field numbers start at 1 and the array at 0, so field 1 lands in FieldSpecs[0] and field 12
    // in FieldSpecs[11]. The loop runs within the column count, so each number names an existing
    // field.
    for (int32_t no = 1; no <= count; ++no) Cursor.GetFieldSpec(no, FieldSpecs[no - 1]);
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableGetFieldSpecs(TableHdl, FieldSpecs, MaxCount); });
}

int16_t QvlTableGetDataType(int32_t TableHdl, int16_t FieldNo) {
  return OnCursor<int16_t>(TableHdl, [FieldNo](TQvlCursor& Cursor) -> int16_t {
    // The number is tested first because the data type itself is the return value. An unknown
    // field must come back as its own error code and not as some type.
    if (!ValidFieldNo(Cursor, FieldNo)) return kCurUnknownColumn;
    return Cursor.GetDataType(FieldNo);
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableGetDataType(TableHdl, FieldNo); });
}

int16_t QvlTableGetEnumValue(int32_t TableHdl, int16_t FieldNo, const char16_t* EnumStr) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) -> int16_t {
    if (!ValidFieldNo(Cursor, FieldNo)) return kCurUnknownColumn;
    // The text is looked up among the values of this one column, which is why the field number has
    // to be valid before the call. The result is narrowed to the interface's 16-bit type.
    return static_cast<int16_t>(Cursor.GetEnumValue(FieldNo, InText(EnumStr)));
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableGetEnumValue(TableHdl, FieldNo, EnumStr); });
}

int16_t QvlTableGetFieldNo(int32_t TableHdl, const char16_t* Name) {
  return OnCursor<int16_t>(TableHdl, [Name](TQvlCursor& Cursor) -> int16_t {
    const String name = InText(Name);
    // A name with a dot in it is answered with 0 before any lookup, so a qualified name such as
    // "Orders.Id" never matches, even if the table has a column Id.
    if (name.find(u'.') != String::npos) return 0;
    // Negative results of FindColumn are raised to 0, which gives callers a single value for "not
    // found": 3 stays 3, and -1 becomes 0.
    return std::max<int16_t>(Cursor.Relation().FindColumn(name, false), 0);
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableGetFieldNo(TableHdl, Name); });
}

int16_t QvlTableGetRltnHdl(int32_t TableHdl) {
  // DFNo is the cursor's relation handle. It can be passed to the functions that take a relation
  // handle, as QvlTableGetRltnName does.
  return OnCursor<int16_t>(
      TableHdl, [](TQvlCursor& Cursor) { return Cursor.DFNo(); },
      [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableGetRltnHdl(TableHdl); });
}

int16_t QvlTableGetRltnName(int32_t TableHdl, char16_t* RltnName, int16_t MaxLen, bool FullName) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) {
    // The table handle is turned into a relation handle and the name function for relations does
    // the rest, so both ways of asking give the same text and the same return codes.
    return QvlRltnGetName(Cursor.DFNo(), RltnName, MaxLen, FullName);
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableGetRltnName(TableHdl, RltnName, MaxLen, FullName); });
}

int16_t QvlTableGetRltnVersion(int32_t TableHdl) {
  // The version is the relation's table level, the same number that creating and restructuring a
  // table take as the wanted level.
  return OnCursor<int16_t>(
      TableHdl, [](TQvlCursor& Cursor) { return Cursor.Relation().Level(); },
      [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableGetRltnVersion(TableHdl); });
}

int16_t QvlTableGetUsage(int32_t TableHdl, TQvlTableUsage* TableUsage) {
  return OnCursor<int16_t>(TableHdl, [TableUsage](TQvlCursor& Cursor) -> int16_t {
    // The cursor may stand on another kind of relation, for example a result, so the type is
    // tested at run time.
    auto* table = dynamic_cast<TQvlBaseTable*>(&Cursor.Relation());
    // Only a base table has a lock file whose users can be listed.
    if (table == nullptr) return kQvlInvalidRltnHdl;
    // This test comes second, so a relation that is not a base table is reported as such even when
    // TableUsage is null as well.
    if (TableUsage == nullptr) return kQvlBufferTooSmall;
    return table->GetUsage(*TableUsage);
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableGetUsage(TableHdl, TableUsage); });
}

int16_t QvlTableGetAccess(int32_t TableHdl, char16_t* AccessName, int16_t TextLen) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) -> int16_t {
    const TQvlAccessor& accessor = Cursor.Accessor();
    String name;
    // Two kinds of access have no index to name and get a fixed word instead. All other kinds are
    // taken to run through an index and are named after it.
    switch (accessor.AccessType()) {
      case TQvlAccessType::tatRecordNo:
        name = u"Nummer";
        break;
      case TQvlAccessType::tatBookmarks:
        name = u"Markierung";
        break;
      default:
        // If the relation has no file for the current index number, the name stays empty. The call
        // still returns 0, so callers have to be ready for an empty text.
        if (TQvlIndexFile* file = Cursor.Relation().GetIndexFile(accessor.CurrentIndexNo())) name = file->Name();
        break;
    }
    OutText(name, AccessName, TextLen);
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableGetAccess(TableHdl, AccessName, TextLen); });
}

int16_t QvlTableCanModify(int32_t TableHdl) {
  return OnCursor<int16_t>(
      TableHdl, [](TQvlCursor& Cursor) -> int16_t { return Cursor.CanModify() ? 1 : 0; },
      [&](TQvlRemoteSession& S) -> int16_t { return S.QvlGenericInt16(kQvlReqTableCanModify, TableHdl); });
}

// ---------------------------------------------------------------------------
// Editing

int16_t QvlTableAppend(int32_t TableHdl) {
  return OnCursor<int16_t>(TableHdl, [](TQvlCursor& Cursor) -> int16_t {
    // A cursor that already has a primary handle appends through it, so a plain append on a linked
    // table keeps the link. With a primary handle of 7 this does the same as calling
    // QvlTableAppendLinked with 7; with 0 the record is appended unlinked.
    if (Cursor.PrimHdl() != 0) return Cursor.AppendLinked(Cursor.PrimHdl());
    return Cursor.Append();
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlGenericInt16(kQvlReqTableAppend, TableHdl); });
}

int16_t QvlTableAppendDuplicate(int32_t TableHdl) {
  return OnCursor<int16_t>(
      TableHdl, [](TQvlCursor& Cursor) { return Cursor.AppendDuplicate(); },
      [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableAppendDuplicate(TableHdl); });
}

int16_t QvlTableAppendLinked(int32_t TableHdl, int32_t PrimaryHdl) {
  // The local branch hands the primary handle on untested and returns what AppendLinked makes of
  // it. Only the remote branch compares the two handles' sessions first.
  return OnCursor<int16_t>(
      TableHdl, [PrimaryHdl](TQvlCursor& Cursor) { return Cursor.AppendLinked(PrimaryHdl); },
      [&](TQvlRemoteSession& S) -> int16_t {
        // The server knows only the handles of its own session.
        if (GetRemoteSessionOfHdl(PrimaryHdl) != &S) return kQvlInvalidTableHdl;
        return S.QvlTableAppendLinked(TableHdl, PrimaryHdl);
      });
}

int16_t QvlTableAppendConfirm(int32_t TableHdl) {
  // Nothing about a pending append is kept at this level. Each call finds the cursor again from
  // its handle, so starting, confirming and cancelling must all use the same table handle.
  return OnCursor<int16_t>(
      TableHdl, [](TQvlCursor& Cursor) { return Cursor.AppendConfirm(); },
      [&](TQvlRemoteSession& S) -> int16_t { return S.QvlGenericInt16(kQvlReqTableAppendConfirm, TableHdl); });
}

int16_t QvlTableAppendCancel(int32_t TableHdl) {
  return OnCursor<int16_t>(
      TableHdl, [](TQvlCursor& Cursor) { return Cursor.AppendCancel(); },
      [&](TQvlRemoteSession& S) -> int16_t { return S.QvlGenericInt16(kQvlReqTableAppendCancel, TableHdl); });
}

int16_t QvlTableEdit(int32_t TableHdl) {
  return OnCursor<int16_t>(
      TableHdl, [](TQvlCursor& Cursor) { return Cursor.Edit(); },
      [&](TQvlRemoteSession& S) -> int16_t { return S.QvlGenericInt16(kQvlReqTableEdit, TableHdl); });
}

int16_t QvlTableEditConfirm(int32_t TableHdl) {
  return OnCursor<int16_t>(
      TableHdl, [](TQvlCursor& Cursor) { return Cursor.EditConfirm(); },
      [&](TQvlRemoteSession& S) -> int16_t { return S.QvlGenericInt16(kQvlReqTableEditConfirm, TableHdl); });
}

int16_t QvlTableEditCancel(int32_t TableHdl) {
  return OnCursor<int16_t>(
      TableHdl, [](TQvlCursor& Cursor) { return Cursor.EditCancel(); },
      [&](TQvlRemoteSession& S) -> int16_t { return S.QvlGenericInt16(kQvlReqTableEditCancel, TableHdl); });
}

int16_t QvlTableDeleteRecord(int32_t TableHdl) {
  return OnCursor<int16_t>(
      TableHdl, [](TQvlCursor& Cursor) { return Cursor.DeleteRecord(); },
      [&](TQvlRemoteSession& S) -> int16_t { return S.QvlGenericInt16(kQvlReqTableDeleteRecord, TableHdl); });
}

int16_t QvlTableEmpty(int32_t TableHdl) {
  return OnCursor<int16_t>(TableHdl, [](TQvlCursor& Cursor) -> int16_t {
    // This test has to come before ClearDat, which works on the relation and not through the
    // cursor, and so is not given the cursor's own right to modify.
    if (!Cursor.CanModify()) return kQvlReadOnlyTable;
    TQvlRelation& relation = Cursor.Relation();
    // ClearDat acts on the whole relation, so the effect reaches beyond this cursor to others that
    // are open on the same relation.
    const int32_t rc = relation.ClearDat();
    if (rc >= 0) return 0;
    // The negated result serves as the message number: a result of -5 is recorded as last error 5
    // with the relation's name. The caller gets just the general failure code and finds the cause
    // in the last error.
    relation.Services().SetLastError(static_cast<int16_t>(-rc), {relation.Name()});
    return kQvlEngineFailure;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableEmpty(TableHdl); });
}

int16_t QvlTableSetAutoNo(int32_t TableHdl, int32_t RecordId) {
  return OnCursor<int16_t>(TableHdl, [RecordId](TQvlCursor& Cursor) -> int16_t {
    auto* table = dynamic_cast<TQvlBaseTable*>(&Cursor.Relation());
    if (table == nullptr) return kQvlInvalidTableHdl;
    // The id is put into the record the accessor currently points at, and nothing is saved here. A
    // base table without a record id is left as it is and still answers 0.
    if (table->HasRecordId()) table->SetRecordId(Cursor.Accessor().RecordPtr(), RecordId);
    return 0;
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableSetAutoNo(TableHdl, RecordId); });
}

int32_t QvlTableGetAutoNo(int32_t TableHdl) {
  return OnCursor<int32_t>(TableHdl, [](TQvlCursor& Cursor) -> int32_t {
    int32_t recordId = 0;
    // A failed lookup is answered with 0, so 0 stands for "no record id" and errors are not
    // reported separately.
    if (Cursor.Relation().GetRecordId(Cursor.Accessor().RecordPtr(), recordId) < 0) return 0;
    return recordId;
  }, [&](TQvlRemoteSession& S) -> int32_t { return S.QvlTableGetAutoNo(TableHdl); });
}

int16_t QvlTableSetNextRecordId(int32_t TableHdl, int16_t FieldNo, int32_t RecordId) {
  return OnCursor<int16_t>(TableHdl, [RecordId](TQvlCursor& Cursor) -> int16_t {
    auto* table = dynamic_cast<TQvlBaseTable*>(&Cursor.Relation());
    // The cast gives null for anything but a base table, and the order of the two tests matters
    // because the second one uses the pointer. A base table without a data file is refused in the
    // same way.
    if (table == nullptr || table->DataFile() == nullptr) return kQvlInvalidRltnHdl;
    return table->SetNextRecordId(RecordId);
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableSetNextRecordId(TableHdl, FieldNo, RecordId); });
}

// ---------------------------------------------------------------------------
// Long values

int32_t QvlTableInitGetBlob(int32_t TableHdl, int16_t FieldNo, int32_t MaxSize, uint16_t* BlobType) {
  return OnCursor<int32_t>(TableHdl, [&](TQvlCursor& Cursor) {
    // Starting at 0 gives the caller a defined type even when InitGetBlob fails, since the value
    // is copied out whatever the result code is.
    uint16_t type = 0;
    const int32_t rc = Cursor.InitGetBlob(FieldNo, MaxSize, type);
    if (BlobType != nullptr) *BlobType = type;
    return rc;
  }, [&](TQvlRemoteSession& S) -> int32_t { return S.QvlTableInitGetBlob(TableHdl, FieldNo, MaxSize, BlobType); });
}

int16_t QvlTablePerformGetBlob(int32_t TableHdl, void* BlobBuffer, int32_t Size) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) -> int16_t {
    if (BlobBuffer == nullptr && Size > 0) return kQvlBufferTooSmall;
    // No field number is passed here, so the cursor has to know the value already:
    // QvlTableInitGetBlob must have been called on the same handle before.
    return Cursor.PerformGetBlob(BlobBuffer, Size);
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTablePerformGetBlob(TableHdl, BlobBuffer, Size); });
}

int16_t QvlTableSetBlob(int32_t TableHdl, int16_t FieldNo, const void* Blob, int32_t Size) {
  return OnCursor<int16_t>(TableHdl, [&](TQvlCursor& Cursor) -> int16_t {
    // Only a null pointer with a positive size is refused. Null with size 0 goes on to SetBlob, so
    // a call without data is possible.
    if (Blob == nullptr && Size > 0) return kQvlBufferTooSmall;
    return Cursor.SetBlob(FieldNo, Blob, Size);
  }, [&](TQvlRemoteSession& S) -> int16_t { return S.QvlTableSetBlob(TableHdl, FieldNo, Blob, Size); });
}

}  // namespace engine
