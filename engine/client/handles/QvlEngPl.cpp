// The handle interface's entry points into the procedural language: an
// expression or a selection condition over open tables compiled into a token
// buffer, such a buffer evaluated into a caller's buffer, and a procedure of
// the session's program run.
#include <cstdint>
#include <cstring>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/handles/QvlEngFrame.h"
#include "engine/client/handles/QvlEngHandles.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/sql/pl/QPlProgram.h"
#include "engine/sql/pl/QplCompiler.h"
#include "engine/sql/pl/QplContext.h"
#include "engine/sql/pl/QplDbEnvironment.h"
#include "engine/sql/pl/QplInterpreter.h"
#include "engine/storage/types/QvlData.h"
#include "engine/tables/catalog/QvlCatalog.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlSession.h"
#include "platform/rtl/String.h"

namespace engine {

namespace {

constexpr int16_t kQvlInvalidExpression = -7;
constexpr int16_t kPlBufferTooSmall = -103;
constexpr int16_t kQvlUnspecifiedError = -203;
constexpr int16_t kQvlProgramFailed = -62;
// The Int32 length in front of a token stream.
constexpr int32_t kTokenLengthSize = 4;

// The language objects of a local session; a session without them (no
// language layer installed) raises the engine's 52.
struct TSessionLanguage {
  TQplCompiler& Compiler;
  TQplInterpreter& Interpreter;
  TQplDbEnvironment& Environment;
  TQplContext& Context;
  TQPlProgram* Program;
};

TSessionLanguage LanguageOf(TQvlLocalSession& Session) {
  auto* compiler = dynamic_cast<TQplCompiler*>(Session.Compiler());
  auto* interpreter = dynamic_cast<TQplInterpreter*>(Session.Interpreter());
  auto* environment = dynamic_cast<TQplDbEnvironment*>(Session.DbEnvironment());
  auto* context = dynamic_cast<TQplContext*>(Session.Context());
  if (compiler == nullptr || interpreter == nullptr || environment == nullptr || context == nullptr)
    throw EQvlEngine(kMsgUnknownError, u"no procedural language in this session");
  return {*compiler, *interpreter, *environment, *context, dynamic_cast<TQPlProgram*>(Session.QplProgram())};
}

// The session frame of these functions, inside the interface's guard: an
// unknown session or one without an open database gives -105; a remote
// session answers Remote(session).
template <typename TRemote, typename TLocal>
int16_t OnLocalOpenSession(int16_t SessHdl, TRemote&& Remote, TLocal&& Local) {
  return QvlGuard<int16_t>([SessHdl] { return SessHdl; }, [&]() -> int16_t {
    switch (ClassifySessionHdl(SessHdl)) {
      case kQvlHdlLocal:
        if (!GlobalSessionList().ValidSessionHdl(SessHdl)) return kQvlInvalidSessionHdl;
        return Local(*GetLocalSessionByHdl(SessHdl));
      case kQvlHdlRemote:
        return Remote(*GetRemoteSession(SessHdl));
      default:
        return kQvlInvalidSessionHdl;
    }
  });
}

// The same where a remote session answers RemoteResult.
template <typename TLocal>
int16_t OnLocalOpenSession(int16_t SessHdl, int16_t RemoteResult, TLocal&& Local) {
  return OnLocalOpenSession(SessHdl, [RemoteResult](TQvlRemoteSession&) { return RemoteResult; }, Local);
}

// Writes the relations of TableHdls (all the catalog may open when it is
// empty) and the first one's relation as primary into the environment:
// 0, or -101 for a handle that is not a local table handle of Session.
int16_t SetRelationSet(TQvlLocalSession& Session, TQplDbEnvironment& Environment, TQvlTableHdlList TableHdls) {
  TQvlRltnIdxSet relations;
  TQvlRltnIdx primary = 0;
  if (TableHdls.empty()) {
    relations = Session.Catalog()->LegalFiles();
  } else {
    for (const int32_t hdl : TableHdls) {
      const TQvlCursor* cursor = GetCursorOfTableHdl(hdl);
      // A cursor of another session names a relation of another catalog.
      if (cursor == nullptr || &cursor->Session() != &Session) return kQvlInvalidTableHdl;
      relations.set(cursor->RltnIdx());
      if (primary == 0) primary = cursor->RltnIdx();
    }
  }
  Environment.SetAvailableRltnIdxs(relations);
  Environment.SetPrimaryRltnIdx(primary);
  return 0;
}

// Int32 length and the stream into Tokens: false when Size bytes cannot
// hold them.
bool WriteTokenBuffer(const AnsiString& Stream, void* Tokens, int32_t Size) {
  const auto length = static_cast<int64_t>(Stream.size());
  if (Tokens == nullptr || Size < 0 || length + kTokenLengthSize > Size) return false;
  const auto n = static_cast<int32_t>(length);
  auto* out = static_cast<uint8_t*>(Tokens);
  std::memcpy(out, &n, sizeof n);
  std::memcpy(out + kTokenLengthSize, Stream.data(), Stream.size());
  return true;
}

// The stream of a token buffer; a negative length reads as empty.
AnsiString ReadTokenBuffer(const void* Tokens) {
  if (Tokens == nullptr) return {};
  int32_t n = 0;
  std::memcpy(&n, Tokens, sizeof n);
  if (n <= 0) return {};
  const auto* bytes = static_cast<const char*>(Tokens) + kTokenLengthSize;
  return AnsiString(bytes, static_cast<size_t>(n));
}

// The value into Result in the form of its type: texts zero-terminated
// (UTF-16 for wide texts), binary values as their bytes, every other value
// as its field bytes. False when ResultSize bytes cannot hold it.
bool WriteResult(const TQvlDataType& Type, const TQvlDataValue& Value, void* Result, int32_t ResultSize) {
  if (Result == nullptr || ResultSize < 0) return false;
  const auto room = static_cast<size_t>(ResultSize);
  switch (Type.ColumnType()) {
    case kQvlTypeWideString:
    case kQvlTypeWideMemo: {
      const String text = Type.GetWideString(Value);
      const size_t bytes = (text.size() + 1) * sizeof(char16_t);
      if (bytes > room) return false;
      std::memcpy(Result, text.c_str(), bytes);
      return true;
    }
    case kQvlTypeString:
    case kQvlTypeMemo: {
      const AnsiString text = Type.GetAnsiString(Value);
      if (text.size() + 1 > room) return false;
      std::memcpy(Result, text.c_str(), text.size() + 1);
      return true;
    }
    case kQvlTypeBlob: {
      const AnsiString bytes = Type.GetBytes(Value);
      if (bytes.size() > room) return false;
      std::memcpy(Result, bytes.data(), bytes.size());
      return true;
    }
    default: {
      const auto size = static_cast<size_t>(Type.DataSize());
      if (size > room || size > sizeof Value.Data) return false;
      std::memcpy(Result, Value.FieldBytes(), size);
      return true;
    }
  }
}

// Releases a value through the type that wrote it.
class TOwnedValue {
 public:
  TOwnedValue() = default;
  TOwnedValue(const TOwnedValue&) = delete;
  TOwnedValue& operator=(const TOwnedValue&) = delete;
  ~TOwnedValue() {
    if (FType != nullptr) FType->DoneValue(Value);
  }
  void SetType(const TQvlDataType* Type) { FType = Type; }

  TQvlDataValue Value;

 private:
  const TQvlDataType* FType = nullptr;
};

// The modules of Program in compile order, comma-separated: a call that
// names no units may use a procedure of any module.
String ModuleNames(const TQPlProgram* Program) {
  String names;
  for (int32_t i = 0; Program != nullptr && i < Program->UnitCount(); ++i) {
    const auto* module = dynamic_cast<const TQplModule*>(Program->GetUnit(i));
    if (module == nullptr) continue;
    if (!names.empty()) names += u",";
    names += module->Name();
  }
  return names;
}

// A remote session compiles on its server; the handles must be its own.
int16_t RemoteTokenizeSelection(TQvlRemoteSession& Session, TQvlTableHdlList TableHdls, uint16_t ContextClassId,
                                void* Tokens, const char16_t* Source, int32_t BufferSize) {
  for (const int32_t hdl : TableHdls)
    if (GetRemoteSessionOfHdl(hdl) != &Session) return kQvlInvalidTableHdl;
  return Session.QvlSessTokenizeSelection(static_cast<int32_t>(TableHdls.size()), TableHdls.data(),
                                          static_cast<int16_t>(ContextClassId), Source, static_cast<char*>(Tokens),
                                          BufferSize);
}

}  // namespace

int16_t QvlSessTokenize(int16_t SessHdl, uint16_t ContextClassId, TQvlTableHdlList TableHdls, void* Tokens,
                        const char16_t* Source, int32_t Size) {
  return OnLocalOpenSession(SessHdl, kQvlNotOnRemote, [&](TQvlLocalSession& Session) -> int16_t {
    TQvlServices& services = *Session.Services();
    services.ClearLastError();
    AnsiString stream;
    const TQvlDataType* type = nullptr;
    try {
      const TSessionLanguage language = LanguageOf(Session);
      if (const int16_t rc = SetRelationSet(Session, language.Environment, TableHdls); rc < 0) return rc;
      type = language.Compiler.CompileScalarExpression(ContextClassId, InText(Source), &language.Environment,
                                                       language.Program, stream,
                                                       language.Environment.AvailableRltnIdxs());
    } catch (const EQvlEngine& e) {
      services.SetLastError(e);
      return kQvlInvalidExpression;
    }
    if (!WriteTokenBuffer(stream, Tokens, Size)) return kPlBufferTooSmall;
    return type != nullptr ? type->ColumnType() : int16_t{0};
  });
}

int16_t QvlSessTokenizeSelection(int16_t SessHdl, TQvlTableHdlList TableHdls, uint16_t ContextClassId,
                                 void* Tokens, const char16_t* Source, int32_t BufferSize) {
  const auto remote = [&](TQvlRemoteSession& Remote) {
    return RemoteTokenizeSelection(Remote, TableHdls, ContextClassId, Tokens, Source, BufferSize);
  };
  return OnLocalOpenSession(SessHdl, remote, [&](TQvlLocalSession& Session) -> int16_t {
    const String source = InText(Source);
    if (source.empty()) {
      // No condition: an empty text, one zero byte.
      if (Tokens == nullptr || BufferSize < 1) return kPlBufferTooSmall;
      *static_cast<uint8_t*>(Tokens) = 0;
      return 0;
    }
    TQvlServices& services = *Session.Services();
    services.ClearLastError();
    AnsiString stream;
    try {
      const TSessionLanguage language = LanguageOf(Session);
      if (const int16_t rc = SetRelationSet(Session, language.Environment, TableHdls); rc < 0) return rc;
      stream = language.Compiler.CompileBooleanExpression(ContextClassId, source, &language.Environment,
                                                          kQplCompilePure, language.Environment.AvailableRltnIdxs());
    } catch (const EQvlEngine& e) {
      services.SetLastError(e);
      return kQvlEngineFailure;
    }
    return WriteTokenBuffer(stream, Tokens, BufferSize) ? int16_t{0} : kPlBufferTooSmall;
  });
}

int16_t QvlEvaluateExpression(int16_t SessHdl, uint16_t /*ContextClassId*/, TQvlTableHdlList /*TableHdls*/,
                              int16_t ResultType, const void* Tokens, void* Result, int32_t ResultSize) {
  // There is no remote form: a remote session is no session here.
  return OnLocalOpenSession(SessHdl, kQvlInvalidSessionHdl, [&](TQvlLocalSession& Session) -> int16_t {
    TQvlServices& services = *Session.Services();
    TOwnedValue result;
    const TQvlDataType* type = TQvlDataType::GetQuorvelPLDataType(ResultType);
    try {
      const TSessionLanguage language = LanguageOf(Session);
      const AnsiString stream = ReadTokenBuffer(Tokens);
      language.Interpreter.SetProgram(language.Program);
      const TQvlDataType* own =
          language.Interpreter.EvaluateScalarExpression(0, stream, &language.Context, result.Value, type);
      if (type == nullptr) type = own;
      result.SetType(type);
    } catch (const EQvlEngine& e) {
      services.SetLastError(e);
      return kQvlInvalidExpression;
    }
    if (type == nullptr) return kQvlInvalidExpression;
    if (!WriteResult(*type, result.Value, Result, ResultSize)) return kPlBufferTooSmall;
    return type->ColumnType();
  });
}

int16_t QvlExecuteProcedure(int16_t SessHdl, int32_t ObjectId, TQvlTableHdlList TableHdls,
                            const char16_t* AccessibleUnits, const char16_t* ProcedureName, int16_t DebugMode) {
  return OnLocalOpenSession(SessHdl, kQvlInvalidSessionHdl, [&](TQvlLocalSession& Session) -> int16_t {
    if (TableHdls.empty()) return kQvlInvalidTableHdl;
    const TQplDebugMode mode = DebugMode == 1 || DebugMode == 2 ? static_cast<TQplDebugMode>(DebugMode) : tdmNone;
    const TSessionLanguage language = LanguageOf(Session);
    language.Context.SetActiveObject(language.Context.GetObject(ObjectId));
    String units = InText(AccessibleUnits);
    if (units.empty()) units = ModuleNames(language.Program);
    try {
      language.Interpreter.StartProcedure(InText(ProcedureName), &language.Context, language.Program, units);
      language.Interpreter.Run(mode);
    } catch (...) {
      // A procedure that cannot start or fails while it runs: its failure is
      // the session's last error.
      AnswerFailure(Session.Services(), kQvlProgramFailed);
      return kQvlProgramFailed;
    }
    switch (language.Interpreter.DebugState()) {
      case tdsNone:
        return 0;
      case tdsBreaked:
        return 1;
      case tdsHalted:
        return 2;
      default:
        return kQvlUnspecifiedError;
    }
  });
}

}  // namespace engine
