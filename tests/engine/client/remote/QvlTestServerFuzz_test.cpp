// The test server program under mutated traffic: the requests of a client
// session are recorded through a proxy, then several connections at once
// send them again with mutations (sizes and counts, handles of other
// connections, request codes out of range, cut and stretched requests).
// After each batch the server must still run and answer the health request.
// A short counted sample runs by default; QVL_LONG_TESTS=1 runs many
// batches (QVL_FUZZ_SEED picks the first seed).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/components/QvlEngStartup.h"
#include "engine/client/handles/QvlEng.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/tables/relation/QvlFieldSpec.h"
#include "tests/engine/client/handles/HandleTestSupport.h"
#include "tests/engine/client/remote/TestServerClient.h"

using namespace engine;
using namespace remotetest;
using platform::rtl::String;

namespace {
namespace server_fuzz {

// A request the client library sent and the final reply it got.
struct TExchange {
  // The whole message as the client sent it, four leading bytes included: the request code sits at
  // offset 2 and the first field at offset 4.
  TBytes Request;
  // Only what follows the four leading bytes of the reply, which Carry strips, so the first field
  // is at offset 0. Learn reads recorded and live replies at the same offset and relies on this.
  TBytes Reply;
};

// A proxy between the client library and the server that records every
// exchange of the connections it carries, one at a time.
class TRecordingProxy {
 public:
  TRecordingProxy(const std::string& Folder, const std::string& ServerSocket) : FServerSocket(ServerSocket) {
    // The socket gets the place QvlPipePath derives from Folder, where a client library told to
    // use that folder looks for its server. The mkdir below makes only the last directory of the
    // path, so Folder itself must exist; its result is ignored because a missing directory shows
    // up as a failed Listen.
    const std::string path = QvlPipePath(platform::rtl::Utf8ToString(Folder), u".", kQvlServerPipeName);
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    FReady = FListener.Listen(path, 4) == 0;
    // The thread starts only once the socket listens, so a client that connects right after the
    // constructor waits in the backlog instead of being refused.
    if (FReady) FThread = std::thread([this] { Run(); });
  }
  TRecordingProxy(const TRecordingProxy&) = delete;
  TRecordingProxy& operator=(const TRecordingProxy&) = delete;
  ~TRecordingProxy() {
    // The order matters: the flag is set first, then the shutdown wakes a blocked Accept, and the
    // join comes before the members are destroyed. A thread still inside Carry leaves it only when
    // one of its two connections ends, so the client should have disconnected by now.
    FStopping = true;
    if (FListener.IsOpen()) ::shutdown(FListener.Handle(), SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
  }

  bool Ready() const { return FReady; }
  std::vector<TExchange> Exchanges() {
    // The caller gets a copy made under the lock, because the proxy thread may still be appending.
    std::lock_guard guard(FLock);
    return FExchanges;
  }

 private:
  void Run() {
    while (!FStopping) {
      int err = 0;
      platform::os::TSeqPacketSocket client = FListener.Accept(err);
      // The destructor's shutdown makes Accept fail, and this is the way the thread normally ends.
      if (!client.IsOpen()) return;
      platform::os::TSeqPacketSocket server;
      // Each client gets a server connection of its own, opened after it was accepted and closed
      // with it, so the server sees the sessions just as it would without the proxy.
      if (server.Connect(FServerSocket) != 0) return;
      Carry(client, server);
    }
  }

  void Carry(platform::os::TSeqPacketSocket& Client, platform::os::TSeqPacketSocket& Server) {
    TBytes buffer(1 << 17);
    for (;;) {
      const int64_t n = Client.Receive(buffer.data(), buffer.size());
      // Zero or less means the client has gone or failed. A message reported longer than the
      // buffer (131072 bytes) also ends the connection, since passing on a part of it would record
      // a request that was never sent.
      if (n <= 0 || static_cast<size_t>(n) > buffer.size()) return;
      TExchange exchange{TBytes(buffer.begin(), buffer.begin() + n), {}};
      if (Server.Send(exchange.Request.data(), exchange.Request.size()) < 0) return;
      // One request may be answered by several progress messages before the final reply. All of
      // them are passed on, but only the final one is recorded and lets the outer loop read the
      // client's next request.
      for (;;) {
        const int64_t m = Server.Receive(buffer.data(), buffer.size());
        // Four bytes are the least that makes the read of the kind and the cut at offset 4 below
        // valid.
        if (m < 4 || static_cast<size_t>(m) > buffer.size()) return;
        int16_t kind = 0;
        std::memcpy(&kind, buffer.data(), 2);
        // Recorded before the client has its reply: what it sent is on
        // record once its call returns.
        if (kind != kQvlMsgProgressReply) {
          exchange.Reply.assign(buffer.begin() + 4, buffer.begin() + m);
          std::lock_guard guard(FLock);
          FExchanges.push_back(exchange);
        }
        if (Client.Send(buffer.data(), static_cast<size_t>(m)) < 0) return;
        if (kind != kQvlMsgProgressReply) break;
      }
    }
  }

  std::string FServerSocket;
  platform::os::TSeqPacketSocket FListener;
  // Started in the constructor's body, when the members declared below it are already built, so
  // Run can use the lock and the list from its first step.
  std::thread FThread;
  std::atomic<bool> FStopping{false};
  bool FReady = false;
  std::mutex FLock;
  std::vector<TExchange> FExchanges;
};

// The client's work whose requests are recorded: a database with tables,
// records, blobs, indexes, statements with parameters, results, filters,
// ranges, marks, locks and transactions.
void ClientWork(int16_t S) {
  // Results are ignored here and in most calls below: a call that the server refuses is as useful
  // in the recording as one that succeeds. The test checks only that enough exchanges came
  // together.
  const auto run = [S](const char16_t* Sql) { return handles_test::ExecSql(S, Sql); };
  QvlSessSetSettings(S, false, false, true, 0);
  TQvlNetParams net{};
  QvlSessGetDefaultNetParams(S, &net);
  QvlSessSetNetParams(S, &net);
  QvlSessSetSystemSettings(S, 1024, 512);
  run(u"CREATE TABLE w (k INTEGER NOT NULL, s VARCHAR(20), n INTEGER, b LONGVARBINARY, PRIMARY KEY (k))");
  run(u"CREATE INDEX ws ON w (s)");
  for (const char16_t* sql : {u"INSERT INTO w (k, s, n) VALUES (1, 'eins', 10)",
                              u"INSERT INTO w (k, s, n) VALUES (2, 'zwei', 20)",
                              u"INSERT INTO w (k, s, n) VALUES (3, 'drei', NULL)"}) {
    run(sql);
  }
  char16_t text[256] = {};
  int16_t code = 0;
  QvlSessGetTableNames(S, text, 255);
  QvlSessIsSingleFile(S);
  TQvlDatabaseInfo info{};
  QvlSessGetDbInfo(S, &info);
  QvlSessExistsTable(S, u"w");

  // A statement with parameters of each kind and its result.
  const int32_t query = QvlSessCreateStatement(S);
  QvlStmtSetSqlText(query, u"SELECT k, s, n FROM w WHERE n < :lo OR s = :name ORDER BY s");
  QvlStmtAddParam(query, u"lo", 16, 0);
  QvlStmtAddParam(query, u"name", 18, 20);
  QvlStmtPrepare(query, 1);
  // With 15 and 'drei' the query finds row 1 (n is 10) and row 3 (by its name, as its n is NULL).
  // Ordered by s that is drei, eins, so the move by one from the first row below still lands on a
  // row.
  QvlStmtSetParam(query, u"lo", u"15", 2);
  QvlStmtSetParam(query, u"name", u"drei", 4);
  QvlStmtExecute(query);
  const int32_t result = QvlStmtCreateResultTableHdl(query);
  QvlTableFirst(result);
  QvlTableMoveBy(result, 1);
  QvlTableGetRowCount(result);
  QvlTableDelete(result);
  QvlStmtClearParams(query);
  // A null value with size -1 sets lo to NULL, and name is left as the clearing made it, so the
  // second execution runs with different parameter states from the first.
  QvlStmtSetParam(query, u"lo", nullptr, -1);
  QvlStmtExecute(query);
  int32_t row = 0;
  int32_t col = 0;
  QvlStmtGetErrorPos(query, &row, &col);
  QvlStmtUnprepare(query);
  QvlStmtDelete(query);
  const int32_t update = QvlSessCreateStatement(S);
  QvlStmtSetSqlText(update, u"UPDATE w SET b = :blob WHERE k = :key");
  QvlStmtAddParam(update, u"blob", 11, 0);
  QvlStmtAddParam(update, u"key", 0, 0);
  QvlStmtPrepare(update, 0);
  // The size of this binary value is given in bytes, five UTF-16 units making ten, while the text
  // values above pass their number of units.
  QvlStmtSetParam(update, u"blob", u"bytes", 10);
  QvlStmtSetParam(update, u"key", u"2", 1);
  QvlStmtExecute(update);
  QvlStmtDelete(update);
  const int32_t broken = QvlSessCreateStatement(S);
  QvlStmtSetSqlText(broken, u"SELECT FROM WHERE");
  QvlStmtGetErrorPos(broken, &row, &col);
  QvlSessGetLastError(S, &code, text, 255);
  QvlSessGetLastErrorPos(S, text, 255);
  QvlStmtDelete(broken);

  // The table through a table handle.
  int16_t rltn = QvlSessFindRltnHdl(S, u"w");
  // The SQL before may have left w open in this session, so it is opened only when the lookup
  // finds no handle.
  if (rltn <= 0) rltn = QvlSessOpenTable(S, u"w", nullptr, 15, 0, 0);
  char16_t names[512] = {};
  QvlRltnGetName(rltn, names, 100, true);
  QvlRltnGetIndexNames(rltn, names, 500);
  QvlRltnGetIndexDesc(rltn, u"ws", names, 500, true, true);
  TQvlTableInfo tableInfo{};
  QvlRltnGetTableInfo(rltn, &tableInfo);
  QvlRltnRecordCount(rltn);
  QvlRltnGetCheckCount(rltn);
  QvlRltnGetIntegrityRuleCount(rltn);
  QvlRltnCreateIndex(rltn, u"wn", u"n", false, 0, nullptr);
  QvlRltnRefreshIndex(rltn, u"wn", nullptr);
  const int32_t t = QvlTableCreate(rltn, u"w");
  // A failed call can return a negative code, which the cast to size_t below would turn into an
  // enormous length. The lower bound of 1 also keeps the buffer from being empty.
  const int32_t size = std::max(QvlTableGetRecordSize(t), 1);
  std::vector<uint8_t> record(static_cast<size_t>(size));
  QvlTableGetNumFields(t);
  auto spec = std::make_unique<TQvlFieldSpec>();
  QvlTableGetFieldSpec(t, 2, spec.get());
  QvlTableGetDataType(t, 3);
  QvlTableGetFieldNo(t, u"s");
  QvlTableGetRltnHdl(t);
  QvlTableGetRltnName(t, names, 100, false);
  QvlTableGetAccess(t, names, 100);
  QvlTableSetIndex(t, u"ws", false);
  QvlTableFirst(t);
  int32_t recNo = 0;
  // The record read here is used again below: as the new content in SetRecord, as both ends of the
  // range and as the key of the first locate.
  QvlTableGetRecord(t, record.data(), size, &recNo);
  QvlTableGetRecNo(t);
  QvlTableLast(t);
  QvlTableSetRecNo(t, 2);
  QvlTableEdit(t);
  QvlTableSetRecord(t, record.data(), size);
  QvlTableEditConfirm(t);
  QvlTableAppend(t);
  QvlTableAppendCancel(t);
  const std::vector<uint8_t> lower = record;
  QvlTableSetRange(t, lower.data(), record.data(), size, 1, 1);
  QvlTableClearRange(t);
  bool exact = false;
  QvlTableLocateRec2(t, u"ws", record.data(), 1, &exact);
  QvlTableLocateRec3(t, u"n = 20", 0);
  QvlTableSetSQLFilter(t, u"n > 5", 0, false);
  QvlTableActivateFilter(t, true);
  QvlTableFirst(t);
  QvlTableActivateFilter(t, false);
  QvlTableSetSortOrder(t, u"n");
  QvlTableIsMarked(t, 1);
  QvlTableUnmark(t);
  QvlTableCompareBookmarks(t, u"", 1, 2);
  QvlTableLock(t, 1, 0);
  QvlTableUnlock(t, 1);
  QvlTableRefresh(t, true);
  const uint8_t blob[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  QvlTableFirst(t);
  QvlTableEdit(t);
  QvlTableSetBlob(t, 4, blob, sizeof(blob));
  QvlTableEditConfirm(t);
  uint16_t blobType = 0;
  const int32_t blobSize = QvlTableInitGetBlob(t, 4, 100, &blobType);
  // The clamp keeps the buffer between 1 and 100 bytes whatever the call returned: 9 for the nine
  // bytes written above gives nine, a negative error code gives one.
  std::vector<uint8_t> blobBytes(static_cast<size_t>(std::clamp(blobSize, 1, 100)));
  QvlTablePerformGetBlob(t, blobBytes.data(), static_cast<int32_t>(blobBytes.size()));
  const std::vector<int16_t> columns = {1, 2, 0, 0};
  QvlTableExportToQvl(t, u"copy", columns, u"k > 1", nullptr);
  QvlTableDelete(t);

  // Transactions, ended both ways.
  QvlSessBeginTransaction(S);
  run(u"UPDATE w SET n = n + 1");
  QvlSessCancelTransaction(S);
  // This transaction is committed, so the deletion stays, while the update before it was undone by
  // the cancel.
  QvlSessBeginTransaction(S);
  run(u"DELETE FROM w WHERE k = 3");
  QvlSessEndTransaction(S);

  const std::vector<int32_t> handles = {QvlTableCreate(rltn, u"w")};
  std::vector<uint8_t> tokens(200);
  QvlSessTokenizeSelection(S, handles, 0, tokens.data(), u"n > 1", static_cast<int32_t>(tokens.size()));
  QvlTableDelete(handles.front());
  QvlRltnDeleteIndex(rltn, u"wn");
  QvlSessCheckTable(S, rltn, nullptr);
  QvlRltnClose(rltn);
  QvlSessCloseUnneededTables(S);
  QvlSessRenameTable(S, u"copy", u"copy2", nullptr);
  QvlSessDeleteTable(S, u"copy2", nullptr);
  QvlSessCompressDatabase(S);
}

// The code families whose first field is a handle (kind, width).
enum class THandleKind { None, Session, Relation, Table, Statement };

// The exceptions have to be tested before the ranges: 1032 and 1033 lie among the session codes
// but begin with a relation handle, and 3000, which makes a table handle out of a relation, lies
// just outside the table range. Session and relation handles take 16 bits, table and statement
// handles 32, and callers choose the width from the kind returned.
THandleKind FirstFieldOf(int16_t Code) {
  if (Code == 1032 || Code == 1033 || Code == 3000 || (Code >= 2000 && Code < 3000)) return THandleKind::Relation;
  if (Code >= 1000 && Code < 2000) return THandleKind::Session;
  if (Code > 3000 && Code < 4000) return THandleKind::Table;
  if (Code >= 4000 && Code < 5000) return THandleKind::Statement;
  return THandleKind::None;
}

// Requests whose reply's first field is a new table or statement handle.
bool RepliesWithHandle(int16_t Code) {
  // Learn files the handle from 1042 as a statement and those from the other codes as tables.
  // Requests that reply with a 16-bit relation handle are not listed, because Rewrite computes
  // those handles instead of looking them up.
  return Code == 3000 || Code == 3032 || Code == 3067 || Code == 1023 || Code == 4009 || Code == 1042;
}

// Live handles of every connection of a batch: what a mutation puts in
// place of a connection's own.
struct TSharedHandles {
  // Guards the four lists, which all replay threads of a batch fill and read. Entries are added
  // but not removed, so a handle drawn from them may already be closed or belong to a connection
  // that has ended.
  std::mutex Lock;
  std::vector<int32_t> Tables, Statements;
  std::vector<int16_t> Sessions, Relations;
};

int16_t CodeOfRequest(const TBytes& Request) { return CodeOf(Request); }

// Reads a field by memcpy, since fields follow each other without alignment. When the bytes do not
// reach far enough the result is zero, which Learn treats as no handle for tables and statements.
template <typename T>
T Get(const TBytes& Bytes, size_t At) {
  T value{};
  if (At + sizeof(T) <= Bytes.size()) std::memcpy(&value, Bytes.data() + At, sizeof(T));
  return value;
}

// Overwrites a field in place and leaves the request as it is when the field does not fit, so the
// length stays the same. A 32-bit value at offset 4 needs a request of at least eight bytes.
template <typename T>
void Put(TBytes& Bytes, size_t At, T Value) {
  if (At + sizeof(T) <= Bytes.size()) std::memcpy(Bytes.data() + At, &Value, sizeof(T));
}

// One connection replaying the recording with mutations.
class TReplay {
 public:
  TReplay(std::string SocketPath, String Database, uint32_t Seed, double Rate, TSharedHandles& Shared)
      : FSocketPath(std::move(SocketPath)), FDatabase(std::move(Database)), FRandom(Seed), FRate(Rate),
        FShared(Shared) {}

  // Requests sent, and connections that ended without a reply (the server
  // closes a connection whose request does not begin with the marker).
  int32_t Sent = 0;
  // Both counters are plain integers: only the replay's own thread writes them, and the test reads
  // them after the join.
  int32_t Lost = 0;

  // Sends the recording again and again, each time on a new connection,
  // until Budget requests went out.
  void Run(const std::vector<TExchange>& Recording, int32_t Budget) {
    while (Sent < Budget) {
      TRawConnection connection(FSocketPath);
      // Without this return a server that has gone would keep the loop spinning, as Sent would no
      // longer grow. The test's own checks after the batch then report the failure.
      if (!connection.IsOpen()) return;
      // Handles learned on the last connection mean nothing on a new one, so the replay starts
      // with no session and an empty map.
      FSess = 0;
      FHandles.clear();
      for (const TExchange& exchange : Recording) {
        if (Sent >= Budget) return;
        TBytes request = Rewrite(exchange.Request);
        // Taken before the mutation, so that Learn reads the reply by the meaning of the recorded
        // request even if Mutate put in another code.
        const int16_t code = CodeOfRequest(request);
        if (Chance(FRate)) Mutate(request);
        ++Sent;
        const auto reply = connection.Call(request, 30000);
        if (!reply) {
          ++Lost;
          // Later requests depend on this connection's session and handles, so the recording
          // starts from its beginning on a new connection.
          break;
        }
        Learn(code, exchange.Reply, *reply);
      }
    }
  }

 private:
  bool Chance(double P) { return std::uniform_real_distribution<double>(0, 1)(FRandom) < P; }
  // A number from 0 to Count - 1. A Count of zero or less gives 0 as well, so a caller that
  // indexes with the result has to rule out an empty list itself.
  int32_t Pick(int32_t Count) { return std::uniform_int_distribution<int32_t>(0, std::max(Count - 1, 0))(FRandom); }

  // The recorded request on this connection: its own database, its own
  // handles in place of the recorded ones.
  TBytes Rewrite(const TBytes& Recorded) {
    const int16_t code = CodeOfRequest(Recorded);
    if (code == kQvlReqCreateSession) {
      // Built anew instead of patched, because the database name has no fixed length: putting a
      // shorter name such as fz0_1 in place of the recorded one would move the fields behind it.
      return Request(code, [&](TQvlFormatter& f) {
        f.WriteZTWideString(FDatabase);
        f.WriteInt16(kQvlInterfaceVersion);
        f.WriteInt16(kQvlInterfaceVersion);
      });
    }
    TBytes request = Recorded;
    if (code == kQvlReqSessCreateDatabase) {
      return Request(code, [&](TQvlFormatter& f) {
        f.WriteInt16(FSess);
        f.WriteInt16(0);
        f.WriteZTWideString(FDatabase);
        f.WriteInt16(0);
        f.WriteInt16(1);
        f.WriteZTWideString(u"");
      });
    }
    // Only the first field is adapted. Handles further inside a request, such as the list in the
    // tokenize request (code 1030), go out as recorded.
    switch (FirstFieldOf(code)) {
      case THandleKind::Session:
        Put<int16_t>(request, 4, FSess);
        break;
      case THandleKind::Relation: {
        const int16_t recorded = Get<int16_t>(request, 4);
        // A relation handle is made of the session and a number within it, so it can be computed
        // without a map: recorded 258 has number 2, and on session 5 it becomes 4 * 256 + 2 =
        // 1026. Zero and negative values come from a failed lookup and stay unchanged.
        if (recorded > 0) Put<int16_t>(request, 4, static_cast<int16_t>((FSess - 1) * 256 + recorded % 256));
        break;
      }
      case THandleKind::Table:
      case THandleKind::Statement: {
        const auto found = FHandles.find(Get<int32_t>(request, 4));
        // A handle is missing from the map when the request that should have made it failed here,
        // for instance after a mutation. The recorded number is then sent as it stands.
        if (found != FHandles.end()) Put<int32_t>(request, 4, found->second);
        break;
      }
      default:
        break;
    }
    return request;
  }

  void Learn(int16_t Code, const TBytes& Recorded, const TBytes& Live) {
    if (Code == kQvlReqCreateSession) {
      // Stored whatever its sign, so after a refused session the later requests carry the error
      // code in their session field.
      FSess = Get<int16_t>(Live, 0);
      std::lock_guard guard(FShared.Lock);
      FShared.Sessions.push_back(FSess);
      return;
    }
    if (Code == 1011 || Code == 1018 || Code == 1040) {
      std::lock_guard guard(FShared.Lock);
      FShared.Relations.push_back(Get<int16_t>(Live, 0));
    }
    if (!RepliesWithHandle(Code)) return;
    const int32_t recorded = Get<int32_t>(Recorded, 0);
    const int32_t live = Get<int32_t>(Live, 0);
    // If either side failed there is no pair to remember. Otherwise, with 3 recorded and 17 live,
    // a later request that begins with 3 goes out with 17; a recorded number that comes up again
    // simply takes the newer live handle.
    if (recorded <= 0 || live <= 0) return;
    FHandles[recorded] = live;
    std::lock_guard guard(FShared.Lock);
    (Code == 1042 ? FShared.Statements : FShared.Tables).push_back(live);
  }

  // A handle of another connection (or an odd one) for the first field.
  void ForeignHandle(TBytes& Request) {
    // Held until the handle is copied into the request, because a push from another thread may
    // move the list's storage. The lists hold this connection's handles too, so the draw can also
    // return one of its own.
    std::lock_guard guard(FShared.Lock);
    switch (FirstFieldOf(CodeOfRequest(Request))) {
      case THandleKind::Session:
        Put<int16_t>(Request, 4, Any(FShared.Sessions, int16_t{0}));
        break;
      case THandleKind::Relation:
        // 513 is 2 * 256 + 1, relation 1 of session 3 by the scheme Rewrite uses.
        Put<int16_t>(Request, 4, Any(FShared.Relations, int16_t{513}));
        break;
      case THandleKind::Table:
        Put<int32_t>(Request, 4, Any(FShared.Tables, 1));
        break;
      case THandleKind::Statement:
        Put<int32_t>(Request, 4, Any(FShared.Statements, 1));
        break;
      default:
        break;
    }
  }

  // One of Values, or Otherwise when there is none.
  template <typename T>
  T Any(const std::vector<T>& Values, T Otherwise) {
    return Values.empty() ? Otherwise : Values[static_cast<size_t>(Pick(static_cast<int32_t>(Values.size())))];
  }

  // Of eight equally likely draws two swap the handle, and one each goes to the other six kinds.
  // All kinds but the cut leave the first two bytes alone, so most mutated requests get past the
  // check of the marker and reach the code that reads the fields.
  void Mutate(TBytes& Request) {
    static constexpr int32_t kInteresting32[] = {0, -1, 1, 2, 3, 4, 7, 255, 256, 4096, 32767, 32768, 65535, 65536,
                                                 1 << 20, INT_MAX, INT_MIN, INT_MAX - 1, -2};
    static constexpr int16_t kInteresting16[] = {0, -1, 1, 2, 255, 256, 32767, -32768, 8, 11, 69, 99, -99, 22};
    // The bytes after the four leading ones. The test for length keeps the unsigned subtraction
    // from wrapping on a shorter request.
    const size_t fields = Request.size() > 4 ? Request.size() - 4 : 0;
    switch (Pick(8)) {
      case 0:
      case 1:
        ForeignHandle(Request);
        break;
      case 2:  // a size, count or offset
        // There are fields - 3 places where four bytes fit: with ten field bytes the draw is 0 to
        // 6, and the last place covers bytes 10 to 13 of a 14-byte request. The places ignore
        // field borders, so a value may straddle two fields.
        if (fields >= 4) Put<int32_t>(Request, 4 + static_cast<size_t>(Pick(static_cast<int32_t>(fields - 3))),
                                      kInteresting32[Pick(std::size(kInteresting32))]);
        break;
      case 3:  // a short number (types, lengths, field numbers)
        if (fields >= 2) Put<int16_t>(Request, 4 + static_cast<size_t>(Pick(static_cast<int32_t>(fields - 1))),
                                      kInteresting16[Pick(std::size(kInteresting16))]);
        break;
      case 4: {  // a code out of range or of another request
        static constexpr int16_t kCodes[] = {0, -1, 3, 12, 999, 1058, 1999, 2034, 2999, 3121, 3499, 3506, 3999,
                                             4012, 32767, -32768};
        // Half the draws take a listed code, the others shift the request's own code by -3 to 3.
        // From 3000 that gives 2997 to 3003, and a shift of 0 leaves it unchanged.
        Put<int16_t>(Request, 2, Chance(0.5) ? kCodes[Pick(std::size(kCodes))]
                                             : static_cast<int16_t>(CodeOfRequest(Request) + Pick(7) - 3));
        break;
      }
      case 5:  // cut short
        // The new length runs from 0 to the full size, both included, so the request can become
        // empty or stay whole.
        Request.resize(static_cast<size_t>(Pick(static_cast<int32_t>(Request.size()) + 1)));
        break;
      case 6:  // stretched with bytes of no meaning
        for (int32_t i = Pick(64); i >= 0; --i) Request.push_back(static_cast<uint8_t>(Pick(256)));
        break;
      default:  // bytes changed
        // Changes one to four bytes, possibly the same one twice. Without field bytes the loop
        // does not run, since the index would lie past the end.
        for (int32_t i = Pick(4); i >= 0 && fields > 0; --i)
          Request[4 + static_cast<size_t>(Pick(static_cast<int32_t>(fields)))] = static_cast<uint8_t>(Pick(256));
        break;
    }
  }

  std::string FSocketPath;
  String FDatabase;
  std::mt19937 FRandom;
  double FRate;
  TSharedHandles& FShared;
  int16_t FSess = 0;
  std::map<int32_t, int32_t> FHandles;
};

class QvlTestServerFuzzTest : public TTestServerFixture {};

TEST_F(QvlTestServerFuzzTest, MutatedRequestsFromSeveralConnectionsLeaveTheServerAnswering) {
  StartServer();
  // A fatal assertion inside StartServer leaves only that function, so the test has to look for it
  // and stop here.
  ASSERT_FALSE(HasFatalFailure());

  // Record the client's requests through the proxy.
  std::vector<TExchange> recording;
  {
    const std::string proxyFolder = Dir + "proxy";
    ::mkdir(proxyFolder.c_str(), 0700);
    TRecordingProxy proxy(proxyFolder, SocketPath);
    ASSERT_TRUE(proxy.Ready());
    ::setenv("QVL_PIPE_FOLDER", proxyFolder.c_str(), 1);
    // Started after the variable names the proxy's folder, so that the session below goes through
    // the proxy. Being declared after the proxy, it is also destroyed first, while the proxy
    // thread still runs.
    TQvlEngineLibraryScope library;
    const int16_t s = QvlCreateSession(u"recorded@.");
    ASSERT_GT(s, 0);
    ASSERT_EQ(QvlSessCreateDatabase(s, 0, u"recorded", 0, 1, nullptr), 0);
    ASSERT_EQ(QvlSessOpenDb(s, u"recorded@.", nullptr, nullptr, 40960, 0), 0);
    ClientWork(s);
    QvlSessCloseDb(s);
    QvlSessDelete(s);
    // The proxy records an exchange before it passes the reply on, so the copy holds everything up
    // to the call that deleted the session.
    recording = proxy.Exchanges();
  }
  // ClientWork ignores failures, so this lower bound is what reveals a recording that broke off
  // early.
  ASSERT_GT(recording.size(), 150u);

  // Any value selects the long form, even an empty one or 0: only the presence of the variable
  // counts.
  const bool longForm = std::getenv("QVL_LONG_TESTS") != nullptr;
  const char* seedText = std::getenv("QVL_FUZZ_SEED");
  const uint32_t firstSeed = seedText != nullptr ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : 104u;
  const int32_t batches = longForm ? 200 : 1;
  // With 200 recorded exchanges, for example, the budget below is 400, so the short form sends at
  // most 4 * 400 = 1600 requests.
  const int32_t connections = longForm ? 8 : 4;
  // Requests per connection and batch: about two recordings.
  const auto budget = static_cast<int32_t>(recording.size()) * 2;
  int32_t sent = 0;
  int32_t lost = 0;
  for (int32_t batch = 0; batch < batches; ++batch) {
    const uint32_t seed = firstSeed + static_cast<uint32_t>(batch);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Fresh for each batch, and declared before the replays because they keep a reference to it.
    TSharedHandles shared;
    std::vector<std::unique_ptr<TReplay>> replays;
    // Each connection works on a database of its own, such as fz0_2. With four connections the
    // mutation rates are 0.03, 0.105, 0.18 and 0.255.
    for (int32_t c = 0; c < connections; ++c) {
      const String database = platform::rtl::Utf8ToString("fz" + std::to_string(batch) + "_" + std::to_string(c));
      // Rates from gentle (deep into the sequence) to harsh.
      const double rate = 0.03 + 0.3 * c / connections;
      // Seed 104 gives 3224 to 3227 for four connections and the next batch starts at 3255, so no
      // two replays share a seed. A seed fixes the random numbers but not the whole run: which
      // foreign handles are on offer depends on the timing of the threads.
      const uint32_t own = seed * 31 + static_cast<uint32_t>(c);
      replays.push_back(std::make_unique<TReplay>(SocketPath, database, own, rate, shared));
    }
    std::vector<std::thread> threads;
    // The pointer is copied into the lambda because the loop variable may be gone before the
    // thread reads it. The recording is shared by all threads and only read.
    for (auto& replay : replays) threads.emplace_back([&, r = replay.get()] { r->Run(recording, budget); });
    for (auto& thread : threads) thread.join();
    for (const auto& replay : replays) {
      sent += replay->Sent;
      lost += replay->Lost;
    }
    ASSERT_TRUE(Server->Alive()) << "the server ended";
    // A new connection shows that the server still accepts clients, which a running process alone
    // does not prove. The assertion ends the test at the first bad batch, whose seed the trace
    // names.
    TRawConnection health(SocketPath);
    ASSERT_TRUE(health.Healthy()) << "the server does not answer";
  }
  RecordProperty("Requests", sent);
  RecordProperty("Lost", lost);
  std::printf("%zu recorded requests; %d sent, %d connections ended without a reply\n", recording.size(), sent, lost);
  // Connections that were cut off may still be at work: the stop ends them.
  EXPECT_TRUE(Server->StopWithin(SIGTERM, 60000));
}

}  // namespace server_fuzz
}  // namespace
