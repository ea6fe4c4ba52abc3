// The test server's answers: the administration requests from its own
// state, and every request the handle interface sends by the handle
// function of the same name on this server's handles, so that a round trip
// gives what the local call gives.
#include <string.h>

#include <algorithm>
#include <vector>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/remote/QvlRemRecords.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "tests/support/pipeserver/QvlTestPipeServer.h"

namespace qvltest {

using engine::TQvlFormatter;

namespace {

// The longest text a reply carries: it stays well inside 64 KB.
constexpr int32_t kMaxReplyText = 30000;
// The cache size of the databases this server opens.
constexpr int32_t kServerCacheSize = 40960;

// The connection's session handle when the request names it, else 0 (which
// every function answers as an invalid session).
int16_t ReadSess(TQvlFormatter& In, const TQvlServerConnection& C) {
  // The value is taken from the request even when it does not match, so that the reads after it
  // stay in step. On a connection whose session is 5, a request naming 5 gives 5, while 7, 0 and
  // -1 all give 0.
  const int16_t hdl = In.ReadInt16();
  return hdl == C.SessHdl && hdl > 0 ? hdl : int16_t{0};
}

// A relation handle of the connection's session; another session's handle
// becomes 0, an invalid handle.
int16_t Checked(int16_t RltnHdl, const TQvlServerConnection& C) {
  // Zero and negative values pass through as they came, without a lookup, so the called function
  // answers them itself.
  if (RltnHdl <= 0) return RltnHdl;
  // The test for a positive SessHdl matters on a connection without a session: its 0 would
  // otherwise match an owner that is reported as 0.
  return engine::TRelationList::GetSessionHandle(RltnHdl) == C.SessHdl && C.SessHdl > 0 ? RltnHdl : int16_t{0};
}

// Each call consumes one Int16; requests 2019 and 2026 call it twice in a row, once for each of
// their two handles.
int16_t ReadRltn(TQvlFormatter& In, const TQvlServerConnection& C) { return Checked(In.ReadInt16(), C); }

// A caller's MaxLen kept to what a reply can carry.
int32_t Limit(int32_t MaxLen) { return std::clamp(MaxLen, 0, kMaxReplyText); }

// A buffer of MaxLen + 1 units for a function's text output.
struct TTextBuffer {
  // The vector is zero-filled and one unit longer than the limit: a length of 255 gives 256 units,
  // 40000 gives 30001 and a negative length gives one. The extra unit keeps Text() terminated when
  // a function fills all of MaxLen() or writes nothing.
  explicit TTextBuffer(int32_t MaxLen) : Units(static_cast<size_t>(Limit(MaxLen)) + 1, u'\0') {}
  char16_t* Data() { return Units.data(); }
  // The size without the terminator. It is 30000 at most, so the casts to int16_t in the handlers
  // keep the value.
  int32_t MaxLen() const { return static_cast<int32_t>(Units.size()) - 1; }
  // Stops at the first zero unit, which would cut a list of zero-separated names after its first
  // one; request 2010 therefore works on Units directly.
  String Text() const { return String(Units.data()); }
  std::vector<char16_t> Units;
};

// A text read from a request that may be a password or key: wiped when it
// goes.
struct TSecret {
  explicit TSecret(String Value) : Text(std::move(Value)) {}
  // Runs when the handler ends, by an exception too. A plain memset just before the string dies
  // could be optimized away; explicit_bzero is not.
  ~TSecret() { explicit_bzero(Text.data(), Text.size() * sizeof(char16_t)); }
  // Not copyable, so that passing the object around cannot leave a second text behind. Handlers
  // keep it as a local and hand out c_str() for the length of the call.
  TSecret(const TSecret&) = delete;
  TSecret& operator=(const TSecret&) = delete;
  const char16_t* c_str() const { return Text.c_str(); }
  String Text;
};

}  // namespace

// Registers requests 3 to 11. Request 3 asks the engine for the text of an error code; the others
// read or set members under FAdminLock, because handlers run on the threads of the connections and
// all of them share these values. A setter answers 0 once it has stored the value and -1 when it
// refuses, in which case the old value stays.
void TQvlTestPipeServer::AddAdministrationRequests() {
  using C = TQvlServerConnection;
  SetHandler(3, [](C&, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t error = in.ReadInt16();
    TTextBuffer text(in.ReadInt16());
    // The call inside WriteInt16 fills the buffer that the next statement sends, so the result has
    // to be written before the text.
    out.WriteInt16(engine::QvlGetErrorMsg(error, text.Data(), static_cast<int16_t>(text.MaxLen())));
    out.WriteLPWideString(text.Text());
  });
  SetHandler(4, [this](C&, TQvlFormatter&, TQvlFormatter& out) {
    std::lock_guard guard(FAdminLock);
    out.WriteLPWideString(FHomeDirectory);
  });
  SetHandler(5, [this](C&, TQvlFormatter& in, TQvlFormatter& out) {
    // Read before the lock is taken, so that the lock covers only the check and the assignment.
    const String directory = in.ReadWideString();
    std::lock_guard guard(FAdminLock);
    if (directory.empty()) {
      out.WriteInt16(-1);
      return;
    }
    FHomeDirectory = directory;
    out.WriteInt16(0);
  });
  SetHandler(6, [this](C&, TQvlFormatter&, TQvlFormatter& out) {
    std::lock_guard guard(FAdminLock);
    out.WriteInt16(FLogLevel);
  });
  SetHandler(7, [this](C&, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t level = in.ReadInt16();
    std::lock_guard guard(FAdminLock);
    // Levels 0 to 3 are accepted, both ends included; -1 or 4 leaves the level as it was.
    if (level < 0 || level > 3) {
      out.WriteInt16(-1);
      return;
    }
    FLogLevel = level;
    out.WriteInt16(0);
  });
  SetHandler(8, [this](C&, TQvlFormatter&, TQvlFormatter& out) {
    std::lock_guard guard(FAdminLock);
    out.WriteInt16(FThreadCount);
  });
  SetHandler(9, [this](C&, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t count = in.ReadInt16();
    std::lock_guard guard(FAdminLock);
    // Accepts 1 to 64, so 0 and 65 are both refused. The handler only records the number and
    // starts or ends no thread.
    if (count < 1 || count > 64) {
      out.WriteInt16(-1);
      return;
    }
    FThreadCount = count;
    out.WriteInt16(0);
  });
  SetHandler(10, [this](C&, TQvlFormatter&, TQvlFormatter& out) {
    std::lock_guard guard(FAdminLock);
    out.WriteLPWideString(FDatabaseNames);
  });
  SetHandler(11, [this](C&, TQvlFormatter& in, TQvlFormatter& out) {
    const String names = in.ReadWideString();
    std::lock_guard guard(FAdminLock);
    // One slash anywhere refuses the whole text, so "a/b" fails. An empty text is accepted and
    // clears the names, unlike the folder of request 5, which may not be empty.
    if (names.find(u'/') != String::npos) {
      out.WriteInt16(-1);
      return;
    }
    FDatabaseNames = names;
    out.WriteInt16(0);
  });
}

// Registers the session and relation handlers, then the table ones through AddTableRequests. A
// handler reads its arguments in the order they are encoded; where there are several they go into
// locals first, because C++ leaves the evaluation order of call arguments open, and no call
// contains more than one read. A later SetHandler for the same code replaces the handler set here.
void TQvlTestPipeServer::AddHandleRequests() {
  using C = TQvlServerConnection;
  using namespace engine;
  // Turns a path from the request into one below the database root, or into an empty text when it
  // would leave the root; what an empty text leads to is up to the handler. The handlers capture
  // this lambda by copy because they outlive this function, and all it holds is the server
  // pointer.
  const auto path = [this](const String& Path) { return platform::rtl::Utf8ToString(PathUnderRoot(Path)); };

  // ---- Sessions and databases ----
  SetHandler(1000, [path](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    const int16_t type = in.ReadInt16();
    const String name = path(in.GetPWideChar());
    const int16_t management = in.ReadInt16();
    const int16_t security = in.ReadInt16();
    const TSecret key(in.GetPWideChar());
    // A path that leaves the root never reaches the engine. An invalid session takes precedence
    // over it: -105 when s is 0, otherwise -54.
    if (name.empty()) {
      out.WriteInt16(s == 0 ? int16_t{-105} : int16_t{-54});
      return;
    }
    out.WriteInt16(QvlSessCreateDatabase(s, type, name.c_str(), management, security, key.c_str()));
  });
  SetHandler(1001, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    in.GetPWideChar();  // the path request 1 already named
    const String user = in.GetPWideChar();
    const TSecret password(in.GetPWideChar());
    const uint16_t attributes = in.ReadWord();
    // The folder that request 1 resolved is the one opened, so a different path in this request
    // has no effect. The connection keeps it as UTF-8 and the engine takes a wide string.
    const String location = platform::rtl::Utf8ToString(c.DatabasePath);
    out.WriteInt16(QvlSessOpenDb(s, location.c_str(), user.c_str(), password.c_str(), kServerCacheSize, attributes));
  });
  // For functions that take only the session handle. The function pointer is captured by value, so
  // the handler does not depend on this local helper once it is registered.
  const auto simple = [this](int16_t Code, int16_t (*Function)(int16_t)) {
    SetHandler(Code,
               [Function](C& c, TQvlFormatter& in, TQvlFormatter& out) { out.WriteInt16(Function(ReadSess(in, c))); });
  };
  simple(1002, QvlSessCloseDb);
  simple(1004, QvlSessIsSingleFile);
  simple(1015, QvlSessBeginTransaction);
  simple(1016, QvlSessCancelTransaction);
  simple(1017, QvlSessEndTransaction);
  simple(1020, QvlSessCloseUnneededTables);
  simple(1024, QvlSessCompressDatabase);
  SetHandler(1006, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    // The length is an Int32 here and the result goes back as one; a request for 100000 units is
    // served with a buffer for 30000.
    TTextBuffer names(in.ReadInt32());
    const int32_t length = QvlSessGetTableNames(s, names.Data(), names.MaxLen());
    out.WriteInt32(length);
    out.WriteLPWideString(names.Text());
  });
  SetHandler(1009, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    TTextBuffer text(in.ReadInt16());
    int16_t code = 0;
    // This call sets both code and text, so it has to come first. The reply then holds the call's
    // own result, the error code it delivered and the text, in that order.
    out.WriteInt16(QvlSessGetLastError(s, &code, text.Data(), static_cast<int16_t>(text.MaxLen())));
    out.WriteInt16(code);
    out.WriteLPWideString(text.Text());
  });
  SetHandler(1010, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    TTextBuffer text(in.ReadInt16());
    out.WriteInt16(QvlSessGetLastErrorPos(s, text.Data(), static_cast<int16_t>(text.MaxLen())));
    out.WriteLPWideString(text.Text());
  });
  SetHandler(1011, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    const String name = in.GetPWideChar();
    const TSecret key(in.GetPWideChar());
    const uint16_t rights = in.ReadWord();
    const int16_t withRelTables = in.ReadInt16();
    const int16_t force = in.ReadInt16();
    out.WriteInt16(QvlSessOpenTable(s, name.c_str(), key.c_str(), rights, withRelTables, force));
  });
  SetHandler(1012, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    const String from = in.GetPWideChar();
    const String to = in.GetPWideChar();
    const TSecret key(in.GetPWideChar());
    out.WriteInt16(QvlSessRenameTable(s, from.c_str(), to.c_str(), key.c_str()));
  });
  SetHandler(1013, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    const int32_t page = in.ReadInt32();
    const int32_t block = in.ReadInt32();
    out.WriteInt16(QvlSessSetSystemSettings(s, page, block));
  });
  // For functions of the session and one name. Both are read in separate statements, which keeps
  // the order of the request whatever order the compiler evaluates the arguments in.
  const auto named = [this](int16_t Code, int16_t (*Function)(int16_t, const char16_t*)) {
    SetHandler(Code, [Function](C& c, TQvlFormatter& in, TQvlFormatter& out) {
      const int16_t s = ReadSess(in, c);
      const String name = in.GetPWideChar();
      out.WriteInt16(Function(s, name.c_str()));
    });
  };
  named(1018, QvlSessAddTable);
  named(1022, QvlSessExistsTable);
  named(1028, QvlSessRemoveTable);
  named(1040, QvlSessFindRltnHdl);
  SetHandler(1021, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    const String name = in.GetPWideChar();
    const TSecret key(in.GetPWideChar());
    out.WriteInt16(QvlSessDeleteTable(s, name.c_str(), key.c_str()));
  });
  SetHandler(1023, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    const int16_t r = ReadRltn(in, c);
    // The relation has to belong to this connection as well; one of another session arrives here
    // as 0.
    out.WriteInt32(QvlSessCheckTable(s, r, nullptr));
  });
  SetHandler(1025, [path](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    const String name = path(in.GetPWideChar());
    const TSecret key(in.GetPWideChar());
    // As in request 1000, a path that leaves the root stops here before anything is deleted, with
    // -51 when the session is valid.
    if (name.empty()) {
      out.WriteInt16(s == 0 ? int16_t{-105} : int16_t{-51});
      return;
    }
    out.WriteInt16(QvlSessDeleteDatabase(s, name.c_str(), key.c_str()));
  });
  SetHandler(1026, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    TQvlDatabaseInfo info{};
    // The reply has the same shape on failure: info starts zeroed and is encoded whatever the call
    // returns, so the client can read a block of fixed size in either case. The call has to run
    // before the encoding.
    out.WriteInt16(QvlSessGetDbInfo(ReadSess(in, c), &info));
    const TQvlWireDatabaseInfo bytes = EncodeDatabaseInfo(info);
    out.WriteLPData(bytes.data(), kQvlWireDatabaseInfoSize);
  });
  SetHandler(1031, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    // The order of these readers is the wire format: table record, password, fields, keys, checks,
    // rules. A part added or moved here needs the same change on the client's side. The counts
    // given to the engine are the sizes of the lists that were read.
    const TQvlTableInfo info = ReadTableInfoCreateForm(in);
    const TSecret password(in.GetPWideChar());
    const auto fields = ReadFieldSpecs(in);
    const auto keys = ReadKeySpecs(in);
    const auto checks = ReadCheckSpecs(in);
    const auto rules = ReadIntegrityRuleSpecs(in);
    out.WriteInt16(QvlSessCreateTable(s, &info, password.c_str(), static_cast<int16_t>(fields.size()), fields.data(),
                                      static_cast<int16_t>(keys.size()), keys.data(),
                                      static_cast<int16_t>(checks.size()), checks.data(),
                                      static_cast<int16_t>(rules.size()), rules.data()));
  });
  SetHandler(1039, [path](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    TQvlNetParams params{};
    in.ReadZTWideString(params.NetDirs, 256);
    // The private folder is made on this machine: only below the root.
    const String privateDir = path(in.GetPWideChar());
    // Copies 256 units at most and adds no terminator; the zeros from params{} end a shorter text.
    // A folder outside the root is not refused here: it arrives as an empty text and leaves the
    // member empty.
    privateDir.copy(params.PrivateDir, 256);
    params.StationNo = static_cast<uint32_t>(in.ReadInt32());
    in.ReadZTWideString(params.StationName, 41);
    in.ReadZTWideString(params.ReadOnlyDirs, 256);
    params.ServerTimeout = in.ReadInt32();
    out.WriteInt16(QvlSessSetNetParams(s, &params));
  });
  SetHandler(1041, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    // The switches travel as Int16, and any value other than 0 counts as true.
    const bool caseSensitive = in.ReadInt16() != 0;
    const bool caretSwitch = in.ReadInt16() != 0;
    const bool autoCreate = in.ReadInt16() != 0;
    const int32_t timeout = in.ReadInt32();
    out.WriteInt16(QvlSessSetSettings(s, caseSensitive, caretSwitch, autoCreate, timeout));
  });
  SetHandler(1055, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    TQvlNetParams params{};
    // The six fields below are written whatever the result is, from a record that started zeroed,
    // so the client can read them in a fixed order without looking at the result first.
    out.WriteInt16(QvlSessGetDefaultNetParams(ReadSess(in, c), &params));
    out.WriteZTWideString(params.NetDirs);
    out.WriteZTWideString(params.PrivateDir);
    out.WriteInt32(static_cast<int32_t>(params.StationNo));
    out.WriteZTWideString(params.StationName);
    out.WriteZTWideString(params.ReadOnlyDirs);
    out.WriteInt32(params.ServerTimeout);
  });
  SetHandler(1057, [path](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t s = ReadSess(in, c);
    const int16_t type = in.ReadInt16();
    const String target = path(in.GetPWideChar());
    // An invalid session again goes before the bad target: -105 first, then -100.
    if (target.empty()) {
      out.WriteInt16(s == 0 ? int16_t{-105} : int16_t{-100});
      return;
    }
    out.WriteInt16(QvlSessBackupDatabase(s, type, target.c_str()));
  });

  // ---- Relations ----
  const auto count16 = [this](int16_t Code, int16_t (*Function)(int16_t)) {
    SetHandler(Code,
               [Function](C& c, TQvlFormatter& in, TQvlFormatter& out) { out.WriteInt16(Function(ReadRltn(in, c))); });
  };
  count16(2005, QvlRltnGetCheckCount);
  count16(2007, QvlRltnGetFullTextIndexCount);
  count16(2017, QvlRltnGetIntegrityRuleCount);
  // Because ReadRltn turns a foreign handle into 0, one connection cannot close a relation that
  // another one opened.
  count16(2028, QvlRltnClose);
  // Registered apart from count16 because this count is an Int32.
  SetHandler(2025,
             [](C& c, TQvlFormatter& in, TQvlFormatter& out) { out.WriteInt32(QvlRltnRecordCount(ReadRltn(in, c))); });
  const auto namedRltn = [this](int16_t Code, int16_t (*Function)(int16_t, const char16_t*)) {
    SetHandler(Code, [Function](C& c, TQvlFormatter& in, TQvlFormatter& out) {
      const int16_t r = ReadRltn(in, c);
      const String name = in.GetPWideChar();
      out.WriteInt16(Function(r, name.c_str()));
    });
  };
  namedRltn(2013, QvlRltnDeleteIndex);
  namedRltn(2016, QvlRltnDeleteFulltextIndex);
  SetHandler(2000, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    TTextBuffer name(in.ReadInt16());
    const bool full = in.ReadWord() != 0;
    out.WriteInt16(QvlRltnGetName(r, name.Data(), static_cast<int16_t>(name.MaxLen()), full));
    out.WriteLPWideString(name.Text());
  });
  SetHandler(2001, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    const int16_t parentMax = in.ReadInt16();
    const int16_t childMax = in.ReadInt16();
    // The function compares the texts with the caller's limits itself.
    TTextBuffer parent(parentMax);
    TTextBuffer child(childMax);
    out.WriteInt16(QvlRltnGetParentRltn(r, parent.Data(), child.Data(), parentMax, childMax));
    out.WriteZTWideString(parent.Text());
    out.WriteZTWideString(child.Text());
  });
  SetHandler(2004, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    // Request 1031 reads its table record with ReadTableInfoCreateForm, this one with
    // ReadTableInfo; the reader has to match the form the client wrote.
    const TQvlTableInfo info = ReadTableInfo(in);
    const TSecret key(in.GetPWideChar());
    const auto fields = ReadFieldSpecs(in);
    const auto keys = ReadKeySpecs(in);
    const auto checks = ReadCheckSpecs(in);
    const auto rules = ReadIntegrityRuleSpecs(in);
    out.WriteInt16(QvlRltnRestructure(r, &info, key.c_str(), static_cast<int16_t>(fields.size()), fields.data(),
                                      static_cast<int16_t>(keys.size()), keys.data(),
                                      static_cast<int16_t>(checks.size()), checks.data(),
                                      static_cast<int16_t>(rules.size()), rules.data(), nullptr));
  });
  SetHandler(2006, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    const int16_t index = in.ReadInt16();
    TQvlCheckSpec spec{};
    out.WriteInt16(QvlRltnGetCheckSpec(r, index, &spec));
    // Encoded only after the call has had its chance to fill the record; a failed call still
    // yields a block of the fixed size.
    const TQvlWireCheckSpec bytes = EncodeCheckSpec(spec);
    out.WriteLPData(bytes.data(), kQvlWireCheckSpecSize);
  });
  SetHandler(2008, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    const int16_t no = in.ReadInt16();
    auto spec = std::make_unique<TQvlFullTextIndexSpec>();
    out.WriteInt16(QvlRltnGetFulltextIndexSpec(r, no, spec.get()));
    out.WriteZTWideString(spec->Name);
    out.WriteZTWideString(spec->Fields);
    out.WriteZTWideString(spec->Separators);
    out.WriteZTWideString(spec->Dictionary);
  });
  SetHandler(2009, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    TTextBuffer names(in.ReadInt16());
    out.WriteInt16(QvlRltnGetIndexNames(r, names.Data(), static_cast<int16_t>(names.MaxLen())));
    out.WriteLPWideString(names.Text());
  });
  SetHandler(2010, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    TTextBuffer names(in.ReadInt16());
    out.WriteInt16(QvlRltnFullTextIndexGetIndexNames(r, names.Data(), static_cast<int16_t>(names.MaxLen())));
    // Names each ended by a zero, up to the empty name that ends the list.
    const auto& units = names.Units;
    // Example: for the names "ab" and "c" the units are a, b, 0, c, 0, 0. The inner loop stops at
    // 2 and the step after it moves to 3; it then stops at 4 and the step moves to 5, where the
    // zero ends the outer loop. The last step makes end 6, so all six units are sent, including
    // the zero that closes the list.
    size_t end = 0;
    while (end < static_cast<size_t>(names.MaxLen()) && units[end] != 0) {
      while (end < static_cast<size_t>(names.MaxLen()) && units[end] != 0) ++end;
      // Each step is bounded by MaxLen(), so for a list that fills the buffer the walk ends there
      // instead of running past it.
      if (end < static_cast<size_t>(names.MaxLen())) ++end;
    }
    if (end < static_cast<size_t>(names.MaxLen())) ++end;
    out.WriteLPWideString(StringView(units.data(), end));
  });
  SetHandler(2011, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    const String name = in.GetPWideChar();
    TTextBuffer desc(in.ReadInt16());
    const bool readable = in.ReadInt16() != 0;
    const bool includeLen = in.ReadInt16() != 0;
    out.WriteInt16(
        QvlRltnGetIndexDesc(r, name.c_str(), desc.Data(), static_cast<int16_t>(desc.MaxLen()), readable, includeLen));
    out.WriteLPWideString(desc.Text());
  });
  SetHandler(2012, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    const String name = in.GetPWideChar();
    const String desc = in.GetPWideChar();
    const bool unique = in.ReadInt16() != 0;
    out.WriteInt16(QvlRltnCreateIndex(r, name.c_str(), desc.c_str(), unique, 0, nullptr));
  });
  SetHandler(2015, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    TQvlTableInfo info{};
    out.WriteInt16(QvlRltnGetTableInfo(ReadRltn(in, c), &info));
    WriteTableInfo(out, info);
  });
  SetHandler(2018, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    const int16_t index = in.ReadInt16();
    TQvlIntegrityRuleSpec spec{};
    out.WriteInt16(QvlRltnGetIntegrityRuleSpec(r, index, &spec));
    WriteIntegrityRuleSpec(out, spec);
  });
  SetHandler(2019, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    // The master is held to the same rule as r: both have to belong to this connection's session.
    const int16_t master = ReadRltn(in, c);
    TTextBuffer parent(in.ReadInt16());
    TTextBuffer child(in.ReadInt16());
    out.WriteInt16(QvlRltnGetMasterLink(r, master, parent.Data(), child.Data(), static_cast<int16_t>(parent.MaxLen()),
                                        static_cast<int16_t>(child.MaxLen())));
    out.WriteLPWideString(parent.Text());
    out.WriteLPWideString(child.Text());
  });
  SetHandler(2020, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    const String name = in.GetPWideChar();
    out.WriteInt16(QvlRltnRefreshIndex(r, name.c_str(), nullptr));
  });
  SetHandler(2022, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    TQvlFullTextDefinition definition = ReadFullTextDefinitionFields(in);
    out.WriteInt16(QvlRltnCreateFullTextIndex(r, &definition, nullptr));
    // The engine receives the definition by pointer and it is encoded afterwards, so the reply
    // carries any change the call made to it.
    const TQvlWireFullTextDefinition bytes = EncodeFullTextDefinition(definition);
    out.WriteLPData(bytes.data(), kQvlWireFullTextDefinitionSize);
  });
  // The two full-text requests report their progress as kind-4 replies.
  const auto progress = [](int32_t Achieved, int32_t Total, void* Param) -> int16_t {
    (*static_cast<C*>(Param)).Progress(Achieved, Total);
    return 0;
  };
  // The connection itself travels as the callback's parameter; progress casts it back and sends a
  // reply from inside the call. The final result is written to out only when the call has
  // returned, so it follows the progress replies.
  SetHandler(2023, [progress](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    const String name = in.GetPWideChar();
    const String fields = in.GetPWideChar();
    const String dictionary = in.GetPWideChar();
    const String separators = in.GetPWideChar();
    out.WriteInt16(QvlRltnCreateFullTextIndex2(r, name.c_str(), fields.c_str(), dictionary.c_str(), separators.c_str(),
                                               progress, &c));
  });
  SetHandler(2024, [progress](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    const String name = in.GetPWideChar();
    out.WriteInt16(QvlRltnRefreshFullTextIndex(r, name.c_str(), progress, &c));
  });
  SetHandler(2026, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    // Despite its name this is read as a relation handle, and it becomes 0 when it belongs to
    // another session.
    const int16_t index = ReadRltn(in, c);
    TTextBuffer names(in.ReadInt16());
    out.WriteInt16(QvlRltnFullTextIndexGetRelationNames(r, index, names.Data(), static_cast<int16_t>(names.MaxLen())));
    // Sent zero-terminated, where the neighbouring requests use a length prefix; the client has to
    // read it in the same form.
    out.WriteZTWideString(names.Text());
  });
  SetHandler(2030, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    const String field = in.GetPWideChar();
    TTextBuffer name(in.ReadInt16());
    out.WriteInt16(QvlRltnGetRelationTableName(r, field.c_str(), name.Data(), static_cast<int16_t>(name.MaxLen())));
    out.WriteLPWideString(name.Text());
  });
  SetHandler(2033, [](C& c, TQvlFormatter& in, TQvlFormatter& out) {
    const int16_t r = ReadRltn(in, c);
    out.WriteInt16(QvlRltnActivateEditLocks(r, in.ReadByte() != 0));
  });
  // The table, blob and statement handlers go into the same map, so one call of AddHandleRequests
  // covers both groups. A code registered in both would silently keep the later handler.
  AddTableRequests();
}

}  // namespace qvltest
