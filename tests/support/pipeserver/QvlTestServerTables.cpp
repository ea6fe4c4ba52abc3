// The test server's answers to the table, blob and statement requests: each
// by the handle function of the same name on this server's handles. Blobs
// of any size are buffered whole: read at 3500 and served in chunks,
// collected in chunks (in order, so that the buffer holds only what came)
// and stored at 3505.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/remote/QvlRemRecords.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/tables/access/QvlCursor.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "tests/support/pipeserver/QvlTestPipeServer.h"

namespace qvltest {

using engine::TQvlFormatter;

namespace {
namespace server_tables {

// The longest text or block a reply carries: it stays inside 64 KB.
constexpr int32_t kMaxReplyBlock = 60000;
// Answered for a chunk without an open transfer (3504) and for a transfer whose bytes are
// incomplete when it is to be stored (3505).
constexpr int16_t kBufferTooSmall = -103;
// Answered by the handlers themselves where they finish without calling the engine, as in the blob
// requests and the export.
constexpr int16_t kInvalidTableHdl = -101;

// A table handle of the connection's session; another session's handle
// becomes 0, an invalid handle.
int32_t ReadTable(TQvlFormatter& In, const TQvlServerConnection& C) {
  // A negative handle becomes 0 here, while ReadRltn lets it through. The owner is looked up only
  // for a positive handle on a connection that has a session. Several handlers below use t == 0 as
  // the sign of an invalid table.
  const int32_t hdl = In.ReadInt32();
  return C.SessHdl > 0 && hdl > 0 && engine::GetSessionHdlOfTableHdl(hdl) == C.SessHdl ? hdl : 0;
}

// The same rule as ReadTable, but the owner comes from the lookup for statement handles, so the
// two readers cannot stand in for each other.
int32_t ReadStmt(TQvlFormatter& In, const TQvlServerConnection& C) {
  const int32_t hdl = In.ReadInt32();
  return C.SessHdl > 0 && hdl > 0 && engine::GetSessionHdlOfStmtHdl(hdl) == C.SessHdl ? hdl : 0;
}

int16_t ReadRltn(TQvlFormatter& In, const TQvlServerConnection& C) {
  const int16_t hdl = In.ReadInt16();
  // Zero and negative handles are passed on unchanged; only positive ones are looked up.
  if (hdl <= 0) return hdl;
  return engine::TRelationList::GetSessionHandle(hdl) == C.SessHdl && C.SessHdl > 0 ? hdl : int16_t{0};
}

// A length-prefixed block, whole, at least MinSize bytes (zeros behind the
// block); a count beyond the request is a bad request.
std::vector<uint8_t> ReadBlock(TQvlFormatter& In, int32_t MinSize) {
  // The count is held against the rest of the request before the vector is made, so a huge
  // announced count does not become a huge allocation.
  const int32_t n = In.ReadCount(1);
  std::vector<uint8_t> block(static_cast<size_t>(n));
  In.ReadData(block.data(), n);
  // Grows the block but never shrinks it: 10 bytes with a MinSize of 16 become 16, the last six
  // zero, while a MinSize of 0 leaves them at 10. A negative MinSize counts as 0.
  block.resize(static_cast<size_t>(std::max(n, std::max(MinSize, 0))), 0);
  return block;
}

// Signed on purpose: block sizes are compared with signed sizes from the request and subtracted
// from them in 3504, where an unsigned difference below zero would wrap to a very large number.
int64_t SizeOf(const std::vector<uint8_t>& Block) { return static_cast<int64_t>(Block.size()); }

// A record buffer for a table handle's record: at least its record size.
int32_t RecordSize(int32_t TableHdl) { return std::max(engine::QvlTableGetRecordSize(TableHdl), 0); }

// The services of the connection's session, when it has one.
engine::TQvlServices* ServicesOf(const TQvlServerConnection& C) {
  // The session is not owned here; the result is a plain pointer obtained from it. It is null when
  // the connection has no session or its handle leads to none, and the callers below pass that
  // null on.
  engine::TQvlLocalSession* session = C.SessHdl > 0 ? engine::GetLocalSessionByHdl(C.SessHdl) : nullptr;
  return session != nullptr ? session->Services() : nullptr;
}

// Whether the records of the table cross to the client (a request that
// carries a larger one is answered kRecordTooLarge, the reason recorded).
constexpr int16_t kRecordTooLarge = -100;
bool RecordCrosses(int32_t TableHdl, const TQvlServerConnection& C) {
  // RecordSize cuts negative results to 0, so a table whose size cannot be determined is judged
  // here as having records of 0 bytes.
  return engine::RemoteRecordFits(RecordSize(TableHdl), ServicesOf(C));
}

struct TText {
  // Holds 15000 units at most, which is 30000 bytes of text or half of kMaxReplyBlock, plus one
  // unit for the terminator. MaxLen() therefore fits an int16_t. A negative length leaves a single
  // zero unit, an empty text.
  explicit TText(int32_t MaxLen) : Units(static_cast<size_t>(std::clamp(MaxLen, 0, kMaxReplyBlock / 4)) + 1, 0) {}
  char16_t* Data() { return Units.data(); }
  int16_t MaxLen() const { return static_cast<int16_t>(Units.size() - 1); }
  String Text() const { return String(Units.data()); }
  std::vector<char16_t> Units;
};

}  // namespace server_tables
}  // namespace

// Adds the table, blob, tokenizer and statement handlers; AddHandleRequests calls it as its last
// step. The blob handlers keep state between requests in the connection, in maps keyed by table
// handle: 3500 fills what 3501 serves and 3502 drops, and 3503 opens what 3504 fills and 3505
// stores. The other handlers keep nothing in the connection.
void TQvlTestPipeServer::AddTableRequests() {
  using C = TQvlServerConnection;
  using namespace engine;
  using namespace server_tables;
  // Gives an empty text for a path that would leave the root. Request 3043 is the only user in
  // this function and answers that with an error.
  const auto path = [this](const String& Path) { return platform::rtl::Utf8ToString(PathUnderRoot(Path)); };

  // ---- Requests that carry only the handle ----
  const auto simple16 = [this](int16_t Code, int16_t (*Function)(int32_t)) {
    // This helper and simple32 differ only in the width of the reply. Moving a request from one to
    // the other changes the wire format, so the client would have to change with it.
    SetHandler(Code,
               [Function](C& c, TQvlFormatter& in, TQvlFormatter& out) { out.WriteInt16(Function(ReadTable(in, c))); });
  };
  const auto simple32 = [this](int16_t Code, int32_t (*Function)(int32_t)) {
    SetHandler(Code,
               [Function](C& c, TQvlFormatter& in, TQvlFormatter& out) { out.WriteInt32(Function(ReadTable(in, c))); });
  };
  simple16(3001, QvlTableDelete);
  simple16(3002, QvlTableAppend);
  simple16(3003, QvlTableAppendConfirm);
  simple16(3004, QvlTableAppendCancel);
  simple16(3005, QvlTableDeleteRecord);
  simple16(3006, QvlTableEdit);
  simple16(3007, QvlTableEditConfirm);
  simple16(3008, QvlTableEditCancel);
  simple16(3014, QvlTableGetNumFields);
  simple16(3031, QvlTableClearRange);
  simple16(3063, QvlTableUnmark);
  simple16(3075, QvlTableAppendDuplicate);
  simple16(3089, QvlTableEmpty);
  simple16(3093, QvlTableCanModify);
  simple16(3098, QvlTableIsSequenced);
  simple16(3115, QvlTableGetRltnVersion);
  SetHandler(3085, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    // Not registered through simple16, because the size is not sent as it is:
    // RemoteRecordSizeReply makes the reply value from it and is given the services of the session
    // as well.
    const int32_t size = QvlTableGetRecordSize(ReadTable(in, c));
    out.WriteInt16(RemoteRecordSizeReply(size, ServicesOf(c)));
  });
  simple32(3015, QvlTableGetRowCount);
  simple32(3019, QvlTableFirst);
  simple32(3020, QvlTableLast);
  simple32(3022, QvlTableGetRecNo);
  simple32(3054, QvlTableGetAutoNo);
  simple32(3110, QvlTableGetSequenceNo);
  const auto number32 = [this](int16_t Code, int32_t (*Function)(int32_t, int32_t)) {
    SetHandler(Code, [Function](C& c, TQvlFormatter& in, TQvlFormatter& out) {
      // The table is read in a statement of its own. With both reads inside the call the compiler
      // would be free to do the second one first, and each argument would receive the other's
      // bytes.
      const int32_t t = ReadTable(in, c);
      out.WriteInt32(Function(t, in.ReadInt32()));
    });
  };
  number32(3021, QvlTableMoveBy);
  number32(3024, QvlTableSetRecNo);
  number32(3111, QvlTableSetSequenceNo);
  const auto named16 = [this](int16_t Code, int16_t (*Function)(int32_t, const char16_t*)) {
    SetHandler(Code, [Function](C& c, TQvlFormatter& in, TQvlFormatter& out) {
      const int32_t t = ReadTable(in, c);
      const String name = in.GetPWideChar();
      out.WriteInt16(Function(t, name.c_str()));
    });
  };
  named16(3055, QvlTableCheckReplacement);
  named16(3066, QvlTableGetFieldNo);
  named16(3119, QvlTableSetSortOrder);

  // ---- Opening, closing and positions ----
  SetHandler(3000, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    const String name = in.GetPWideChar();
    out.WriteInt32(QvlTableCreate(r, name.c_str()));
  });
  SetHandler(3117, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    out.WriteInt16(QvlTableRefresh(t, in.ReadInt16() != 0));
  });
  SetHandler(3042, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int32_t delta = in.ReadInt32();
    out.WriteInt32(QvlTableGotoMark(t, delta, in.ReadInt16() != 0));
  });
  SetHandler(3033, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const String index = in.GetPWideChar();
    const int32_t one = in.ReadInt32();
    const int32_t two = in.ReadInt32();
    out.WriteInt16(QvlTableCompareBookmarks(t, index.c_str(), one, two));
  });

  // ---- Records and schema ----
  SetHandler(3086, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    // Holds the client's size between 0 and 60000, so that neither a negative nor a huge number
    // reaches the allocation.
    const int32_t asked = std::clamp(in.ReadInt32(), 0, kMaxReplyBlock);
    // The refusal keeps the shape of a normal reply: the code, a zero length in place of the
    // block, and 0 as the record number.
    if (!RecordCrosses(t, c)) {
      out.WriteInt16(kRecordTooLarge);
      out.WriteInt32(0);
      out.WriteInt32(0);
      return;
    }
    std::vector<uint8_t> record(static_cast<size_t>(asked));
    int32_t recNo = 0;
    const int16_t rc = QvlTableGetRecord(t, record.data(), asked, &recNo);
    out.WriteInt16(rc);
    // No more than the record itself goes out: with 60000 bytes asked for and records of 200, the
    // block holds 200. A negative result sends an empty block, and the record number still follows
    // it.
    out.WriteLPData(record.data(), rc >= 0 ? std::min(asked, RecordSize(t)) : 0);
    out.WriteInt32(recNo);
  });
  SetHandler(3088, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int32_t size = in.ReadInt32();
    const std::vector<uint8_t> record = ReadBlock(in, 0);
    // The function reads Size bytes, and a whole record (refused when the
    // size is smaller): never more than came.
    CheckSize(size, SizeOf(record));
    // The size check has already run, so a request with a wrong size is a bad request even when
    // the records of the table are too large to cross.
    out.WriteInt16(RecordCrosses(t, c) ? QvlTableSetRecord(t, record.data(), size) : kRecordTooLarge);
  });
  SetHandler(3025, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int16_t no = in.ReadInt16();
    auto spec = std::make_unique<TQvlFieldSpec>();
    *spec = TQvlFieldSpec{};
    // A specification is sent after a failed call as well, from the record that was reset above,
    // so the client can read a full reply either way.
    out.WriteInt16(QvlTableGetFieldSpec(t, no, spec.get()));
    WriteFieldSpec(out, *spec);
  });
  SetHandler(3120, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int16_t count = QvlTableGetNumFields(t);
    // On failure a single negative Int16 is the whole reply. Otherwise the number of fields takes
    // its place and the specifications follow, so the client has to look at the sign before it
    // reads on.
    if (count < 0) {
      out.WriteInt16(count);
      return;
    }
    std::vector<TQvlFieldSpec> specs(static_cast<size_t>(count));
    const int16_t rc = QvlTableGetFieldSpecs(t, specs.data(), count);
    if (rc < 0) {
      out.WriteInt16(rc);
      return;
    }
    out.WriteInt16(count);
    for (const TQvlFieldSpec& spec : specs) WriteFieldSpec(out, spec);
  });
  SetHandler(3094, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    out.WriteInt16(QvlTableGetDataType(t, in.ReadInt16()));
  });
  SetHandler(3090, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int16_t no = in.ReadInt16();
    const String text = in.GetPWideChar();
    out.WriteInt16(QvlTableGetEnumValue(t, no, text.c_str()));
  });
  SetHandler(3052, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    out.WriteInt16(QvlTableGetRltnHdl(ReadTable(in, c)));
  });
  SetHandler(3064, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    TText name(in.ReadInt16());
    const bool full = in.ReadWord() != 0;
    out.WriteInt16(QvlTableGetRltnName(t, name.Data(), name.MaxLen(), full));
    out.WriteLPWideString(name.Text());
  });
  SetHandler(3010, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    // No length comes: the whole name goes, the client cuts it.
    TText name(255);
    out.WriteInt16(QvlTableGetAccess(ReadTable(in, c), name.Data(), name.MaxLen()));
    out.WriteLPWideString(name.Text());
  });
  SetHandler(3060, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    auto usage = std::make_unique<TQvlTableUsage>();
    *usage = TQvlTableUsage{};
    const int16_t rc = QvlTableGetUsage(t, usage.get());
    // As many users as the reply can carry.
    const std::vector<uint8_t> bytes = EncodeTableUsage(*usage, (kMaxReplyBlock - 32) / 276);
    out.WriteInt16(rc);
    // The size goes out twice, here and as the prefix of the block. The limit given to
    // EncodeTableUsage works out to (60000 - 32) / 276 = 217 users.
    out.WriteInt32(static_cast<int32_t>(bytes.size()));
    out.WriteLPData(bytes.data(), static_cast<int32_t>(bytes.size()));
  });

  // ---- Editing ----
  SetHandler(3028, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    // The primary table is held to the same rule as t; one of another session becomes 0.
    const int32_t primary = ReadTable(in, c);
    out.WriteInt16(QvlTableAppendLinked(t, primary));
  });
  SetHandler(3096, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    out.WriteInt16(QvlTableSetAutoNo(t, in.ReadInt32()));
  });
  SetHandler(3074, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int16_t field = in.ReadInt16();
    out.WriteInt16(QvlTableSetNextRecordId(t, field, in.ReadInt32()));
  });
  SetHandler(3070, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int32_t prim = in.ReadInt32();
    const int32_t old = in.ReadInt32();
    out.WriteInt16(QvlTableChangeRelEntry(t, prim, old, in.ReadInt32()));
  });
  SetHandler(3067, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int32_t size = in.ReadInt32();  // the record size; the block says it again
    const std::vector<uint8_t> record = ReadBlock(in, 0);
    CheckSize(size, SizeOf(record));
    const String field = in.GetPWideChar();
    // An empty block stands for the current record.
    std::vector<uint8_t> whole = record;
    // QvlTableCreateRelTable is given no size, so the block is filled up with zeros to a whole
    // record: 10 bytes for a record of 64 become 64. An empty block has to stay empty, since the
    // null pointer below depends on it.
    if (!whole.empty()) whole.resize(std::max(whole.size(), static_cast<size_t>(RecordSize(t))), 0);
    out.WriteInt32(QvlTableCreateRelTable(t, whole.empty() ? nullptr : whole.data(), field.c_str()));
  });

  // ---- Indexes, ranges, filters and searching ----
  SetHandler(3108, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const String name = in.GetPWideChar();
    out.WriteInt16(QvlTableSetIndex(t, name.c_str(), in.ReadInt16() != 0));
  });
  SetHandler(3035, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int32_t size = in.ReadInt32();
    const std::vector<uint8_t> lower = ReadBlock(in, 0);
    const std::vector<uint8_t> upper = ReadBlock(in, 0);
    const int16_t start = in.ReadInt16();
    const int16_t end = in.ReadInt16();
    // One size serves both bounds, so the shorter block decides: with blocks of 200 and 150 bytes
    // a size of 200 is refused and 150 passes.
    CheckSize(size, std::min(SizeOf(lower), SizeOf(upper)));
    out.WriteInt16(RecordCrosses(t, c) ? QvlTableSetRange(t, lower.data(), upper.data(), size, start, end)
                                       : kRecordTooLarge);
  });
  SetHandler(3109, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const String filter = in.GetPWideChar();
    const int16_t mode = in.ReadInt16();
    out.WriteInt16(QvlTableSetSQLFilter(t, filter.c_str(), mode, in.ReadInt16() != 0));
  });
  SetHandler(3100, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    out.WriteInt16(QvlTableActivateFilter(t, in.ReadInt16() != 0));
  });
  SetHandler(3037, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const String index = in.GetPWideChar();
    const String words = in.GetPWideChar();
    out.WriteInt16(QvlTableSetWordFilter(t, index.c_str(), words.c_str(), in.ReadInt16()));
  });
  SetHandler(3072, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    TQvlWireFullTextSearch bytes{};
    const std::vector<uint8_t> block = ReadBlock(in, 0);
    // The size has to match exactly, because the copy below goes into a fixed array: a longer
    // block would run past its end, and a shorter one would leave the rest of the search record
    // zero.
    if (block.size() != bytes.size()) throw EBadRequest("a search record of another size");
    std::copy(block.begin(), block.end(), bytes.begin());
    TQvlFullTextSearch search{};
    DecodeFullTextSearch(bytes, search);
    out.WriteInt32(QvlTableMarkFullText(t, &search, in.ReadWord() != 0, nullptr));
  });
  SetHandler(3059, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const String index = in.GetPWideChar();
    const int32_t size = in.ReadInt32();  // the record size; the block says it again
    // QvlTableLocateRec2 takes no size, so the block is padded with zeros to the table's record
    // size before its pointer is handed over. The separate size is only compared with the result
    // and not passed on.
    const std::vector<uint8_t> record = ReadBlock(in, RecordSize(t));
    CheckSize(size, SizeOf(record));
    const int16_t count = in.ReadInt16();
    // Works in both directions: the client's flag goes in by address, and the reply carries what
    // the call left in it.
    bool exact = in.ReadBool();
    out.WriteInt32(QvlTableLocateRec2(t, index.c_str(), record.data(), count, &exact));
    out.WriteBool(exact);
  });
  SetHandler(3118, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const String condition = in.GetPWideChar();
    out.WriteInt16(QvlTableLocateRec3(t, condition.c_str(), in.ReadInt16()));
  });
  SetHandler(3009, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int16_t field = in.ReadInt16();
    const String info = in.GetPWideChar();
    // Filled by the call in the next statement, so it is written after the result; it goes out as
    // 0 when the call does not set it.
    int16_t kind = 0;
    out.WriteInt32(QvlTableFindLinkedRecordId(t, field, info.c_str(), &kind));
    out.WriteInt16(kind);
  });
  SetHandler(3116, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int16_t field = in.ReadInt16();
    const int32_t id = in.ReadInt32();
    TText text(in.ReadInt16());
    out.WriteInt16(QvlTableGetLinkInfo1(t, field, id, text.Data(), text.MaxLen()));
    out.WriteLPWideString(text.Text());
  });
  SetHandler(3073, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int32_t master = ReadTable(in, c);
    const int32_t recNo = in.ReadInt32();
    const String link = in.GetPWideChar();
    const String sortBy = in.GetPWideChar();
    out.WriteInt32(QvlTableLink(t, master, recNo, link.c_str(), sortBy.c_str()));
  });
  SetHandler(3056, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const String selection = in.GetPWideChar();
    const String replacement = in.GetPWideChar();
    out.WriteInt32(QvlTableReplace(t, selection.c_str(), replacement.c_str(), nullptr, in.ReadInt16() != 0));
  });
  SetHandler(3043, [path](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    // The target file is made on this machine: only below the root.
    const String target = path(in.GetPWideChar());
    const int32_t count = in.ReadInt32();
    const std::vector<uint8_t> block = ReadBlock(in, 0);
    const String condition = in.GetPWideChar();
    // Computed in 64 bits, since a count of 1,500,000,000 doubled no longer fits an Int32. Three
    // columns need 6 bytes, and a longer block is accepted too. A negative count is refused here,
    // before it is used as a vector size.
    CheckSize(int64_t{count} * 2, SizeOf(block));
    std::vector<int16_t> columns(static_cast<size_t>(count));
    // No columns: no copy (an empty vector's data may be null).
    if (!columns.empty()) std::memcpy(columns.data(), block.data(), columns.size() * 2);
    // Tested only after the request has been read and checked, so a malformed one is reported as
    // such first. After that an invalid table (-101) goes before a path outside the root (-204).
    if (target.empty()) {
      out.WriteInt32(t == 0 ? int32_t{kInvalidTableHdl} : int32_t{-204});
      return;
    }
    out.WriteInt32(QvlTableExportToQvl(t, target.c_str(), columns, condition.c_str(), nullptr));
  });

  // ---- Marks and locks ----
  SetHandler(3065, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    out.WriteInt16(QvlTableIsMarked(t, in.ReadInt32()));
  });
  SetHandler(3049, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    out.WriteInt16(QvlTableDeleteMarkedRecs(t, nullptr, in.ReadWord() != 0));
  });
  SetHandler(3040, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int16_t type = in.ReadInt16();
    out.WriteInt16(QvlTableLock(t, type, in.ReadInt16()));
  });
  SetHandler(3062, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    out.WriteInt16(QvlTableUnlock(t, in.ReadInt16()));
  });

  // ---- Blobs ----
  SetHandler(3500, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int16_t field = in.ReadInt16();
    const int32_t maxSize = in.ReadInt32();
    uint16_t type = 0;
    const int32_t size = QvlTableInitGetBlob(t, field, maxSize, &type);
    // Drops the blob of an earlier 3500 on this table whatever the new call returned, so that a
    // later 3501 cannot serve old bytes.
    c.BlobsRead.erase(t);
    int32_t answer = size;
    if (size > 0) {
      std::vector<uint8_t> bytes(static_cast<size_t>(size));
      // The whole value is fetched now. The chunks of 3501 then come from memory, and a change to
      // the record does not reach a transfer that is under way.
      const int16_t read = QvlTablePerformGetBlob(t, bytes.data(), size);
      if (read >= 0) {
        c.BlobsRead[t] = std::move(bytes);
      } else {
        // The failure code takes the place of the size, and no entry is stored; a 3501 after it
        // answers -1.
        answer = read;
      }
    }
    out.WriteInt32(answer);
    out.WriteWord(type);
  });
  SetHandler(3501, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int32_t offset = in.ReadInt32();
    const int32_t count = in.ReadInt32();
    // A chunk is at most what a reply carries, at an offset from the start.
    CheckSize(count, kMaxReplyBlock);
    // The upper bound excludes nothing an Int32 can hold; the call is there to refuse a negative
    // offset, which the casts below would turn into a huge index.
    CheckSize(offset, INT32_MAX);
    const auto found = c.BlobsRead.find(t);
    // Bytes beyond the blob read as zeros; the count always comes.
    std::vector<uint8_t> chunk(static_cast<size_t>(count), 0);
    if (found != c.BlobsRead.end()) {
      const auto& bytes = found->second;
      // Example: for a blob of 70000 bytes, an offset of 60000 and a count of 60000 copy the last
      // 10000 bytes and leave 50000 zeros. An offset at or behind the end copies nothing.
      for (size_t i = 0; i < chunk.size() && static_cast<size_t>(offset) + i < bytes.size(); ++i)
        chunk[i] = bytes[static_cast<size_t>(offset) + i];
    }
    out.WriteInt16(found != c.BlobsRead.end() ? int16_t{0} : int16_t{-1});
    // Sent without a length prefix: the client named the count itself and gets that many bytes,
    // also when the code before them is -1.
    out.WriteData(chunk.data(), static_cast<int32_t>(chunk.size()));
  });
  SetHandler(3502, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    // Erasing a key that is not there does nothing, so a repeated 3502, or one after a failed
    // 3500, still answers 0 for a valid table.
    c.BlobsRead.erase(t);
    out.WriteInt16(t == 0 ? kInvalidTableHdl : int16_t{0});
  });
  SetHandler(3503, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int16_t field = in.ReadInt16();
    const int32_t size = in.ReadInt32();
    // A new start discards an unfinished transfer on the same table, even when this request goes
    // on to fail.
    c.BlobsWritten.erase(t);
    if (t == 0) {
      out.WriteInt16(kInvalidTableHdl);
      return;
    }
    // Size 0 empties the value at once: no transfer follows.
    if (size <= 0) {
      // A negative size takes this way too and is treated like 0.
      out.WriteInt16(QvlTableSetBlob(t, field, nullptr, 0));
      return;
    }
    // Only the announced size is noted. The buffer starts empty and grows with the chunks, so a
    // large announcement alone takes no memory.
    c.BlobsWritten[t] = {field, size, {}};
    out.WriteInt16(0);
  });
  SetHandler(3504, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const int32_t start = in.ReadInt32();
    const std::vector<uint8_t> chunk = ReadBlock(in, 0);
    const auto found = c.BlobsWritten.find(t);
    if (found == c.BlobsWritten.end()) {
      out.WriteInt16(kBufferTooSmall);
      return;
    }
    // Within the size the transfer announced, and no further on than the
    // bytes that came so far.
    std::vector<uint8_t>& bytes = found->second.Bytes;
    // Example: with a Size of 100000 and 60000 bytes already in, a chunk of 40000 may start at
    // 60000. A chunk of 40001 lowers the limit to 59999, so the same start fails, and a start of
    // 70000 fails because it would leave a gap. A chunk larger than Size makes the limit negative,
    // which no start can meet.
    CheckSize(start, std::min<int64_t>(found->second.Size - SizeOf(chunk), SizeOf(bytes)));
    const size_t end = static_cast<size_t>(start) + chunk.size();
    // A chunk may cover bytes that are already there and overwrites them; the buffer grows only
    // when the chunk reaches past its end.
    if (end > bytes.size()) bytes.resize(end);
    std::copy(chunk.begin(), chunk.end(), bytes.begin() + start);
    out.WriteInt16(0);
  });
  SetHandler(3505, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t t = ReadTable(in, c);
    const auto found = c.BlobsWritten.find(t);
    // A missing transfer is no error for a valid table: after a 3503 with size 0 the value has
    // been dealt with and no entry exists.
    if (found == c.BlobsWritten.end()) {
      out.WriteInt16(t == 0 ? kInvalidTableHdl : int16_t{0});
      return;
    }
    const TQvlServerConnection::TBlobWrite blob = std::move(found->second);
    // The entry goes before the length check and the store, so a 3505 that fails cannot simply be
    // repeated; the client has to begin again with 3503.
    c.BlobsWritten.erase(found);
    // A value not all of whose bytes came is not stored.
    if (SizeOf(blob.Bytes) != blob.Size) {
      out.WriteInt16(kBufferTooSmall);
      return;
    }
    out.WriteInt16(QvlTableSetBlob(t, blob.FieldNo, blob.Bytes.data(), blob.Size));
  });

  // ---- The procedural language ----
  SetHandler(1030, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    // Taken as it comes; the comparison with the connection's session follows in the call below,
    // where any other handle becomes 0.
    const int16_t s = in.ReadInt16();
    // No more handles than the request carries.
    std::vector<int32_t> tables(static_cast<size_t>(in.ReadCount(4)));
    // A handle of another session becomes 0 but keeps its place, so the positions in the list
    // still match those in the request.
    for (int32_t& t : tables) t = ReadTable(in, c);
    const int16_t context = in.ReadInt16();
    const String source = in.GetPWideChar();
    // The client's buffer size, held between 0 and 60000, sets how much the tokenizer may write;
    // the same number is passed to it as its limit.
    std::vector<uint8_t> tokens(static_cast<size_t>(std::clamp<int32_t>(in.ReadInt32(), 0, kMaxReplyBlock)));
    const int16_t result =
        QvlSessTokenizeSelection(s == c.SessHdl && s > 0 ? s : int16_t{0}, tables, static_cast<uint16_t>(context),
                                 tokens.data(), source.c_str(), static_cast<int32_t>(tokens.size()));
    out.WriteInt16(result);
    // What the buffer holds: one zero byte for no condition, else the
    // length and the stream.
    int32_t used = 0;
    if (result == 0 && source.empty()) {
      used = 1;
    } else if (result == 0 && tokens.size() >= 4) {
      // The first four bytes hold the length of the stream behind them, so a value of 20 means 24
      // bytes to send, and the clamp bounds this by the size of the buffer. After a failure used
      // stays 0 and the block goes out empty.
      std::memcpy(&used, tokens.data(), sizeof used);
      used = std::clamp<int32_t>(used + 4, 0, static_cast<int32_t>(tokens.size()));
    }
    out.WriteLPData(tokens.data(), used);
  });

  // ---- Statements ----
  SetHandler(1042, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = in.ReadInt16();
    // A session that is not this connection's becomes 0. The result goes back as an Int32, the
    // width in which ReadStmt takes statement handles.
    out.WriteInt32(QvlSessCreateStatement(s == c.SessHdl && s > 0 ? s : int16_t{0}));
  });
  const auto stmt16 = [this](int16_t Code, int16_t (*Function)(int32_t)) {
    // ReadStmt gives 0 for a statement of another session, so none of these requests can change or
    // delete one through a foreign handle.
    SetHandler(Code,
               [Function](C& c, TQvlFormatter& in, TQvlFormatter& out) { out.WriteInt16(Function(ReadStmt(in, c))); });
  };
  stmt16(4003, QvlStmtUnprepare);
  stmt16(4010, QvlStmtDelete);
  stmt16(4011, QvlStmtClearParams);
  SetHandler(4008,
             [](C& c, TQvlFormatter& in, TQvlFormatter& out) { out.WriteInt32(QvlStmtExecute(ReadStmt(in, c))); });
  SetHandler(4009, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    out.WriteInt32(QvlStmtCreateResultTableHdl(ReadStmt(in, c)));
  });
  SetHandler(4000, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    int32_t row = 0;
    int32_t col = 0;
    // The call sets row and col, so both are written after it; each goes out as 0 when the call
    // leaves it alone.
    out.WriteInt16(QvlStmtGetErrorPos(ReadStmt(in, c), &row, &col));
    out.WriteInt32(row);
    out.WriteInt32(col);
  });
  SetHandler(4004, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t st = ReadStmt(in, c);
    const String text = in.ReadWideString();
    out.WriteInt16(QvlStmtSetSqlText(st, text.c_str()));
  });
  SetHandler(4005, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t st = ReadStmt(in, c);
    const String name = in.GetPWideChar();
    const int16_t type = in.ReadInt16();
    // The type is already in a local while the last Int16 is read inside the call. With both reads
    // inside they could change places unnoticed, as they have the same width.
    out.WriteInt16(QvlStmtAddParam(st, name.c_str(), type, in.ReadInt16()));
  });
  SetHandler(4006, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t st = ReadStmt(in, c);
    const String name = in.GetPWideChar();
    const String value = in.GetPWideChar();
    // A binary value is read from the text as it came, with its terminator:
    // never more bytes than that.
    const int32_t size = ReadSizeAtMost(in, (static_cast<int64_t>(value.size()) + 1) * 2);
    // For the value "ab" the limit above is (2 + 1) * 2 = 6 bytes, so a size of 7 is a bad
    // request. A negative size is handed to the function as it came.
    out.WriteInt16(QvlStmtSetParam(st, name.c_str(), value.c_str(), size));
  });
  SetHandler(4007, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int32_t st = ReadStmt(in, c);
    out.WriteInt16(QvlStmtPrepare(st, in.ReadInt16()));
  });
}

}  // namespace qvltest
