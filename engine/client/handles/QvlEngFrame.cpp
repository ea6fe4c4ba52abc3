// The handle interface's frame: result texts, text conventions and the
// classification of session and relation handles.
#include "engine/client/handles/QvlEngFrame.h"

#include <algorithm>
#include <array>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/tables/catalog/QvlLocSess.h"
#include "engine/tables/relation/QvlRelationList.h"
#include "engine/tables/relation/QvlSession.h"

namespace engine {

namespace {

// Texts as the interface has always given them, typos included.
constexpr std::array<TEngErrorMsg, 67> kEngErrorMsgs = {{
    {1, u"Unknown error"},
    {0, u"No error"},
    {-1, u"Cannot open table"},
    {-2, u"Out of memory"},
    {-3, u"Cannot open module"},
    {-5, u"Record is invalid"},
    {-7, u"Invalid expression"},
    {-10, u"Unknown table column"},
    {-11, u"The record does not exist"},
    {-12, u"Wrong password"},
    {-14, u"Could not create table"},
    {-15, u"Invalid access"},
    {-16, u"The index does not exist"},
    {-17, u"Invalid relation handle"},
    {-18, u"Invalid index definition"},
    {-19, u"Function can not be called in this context"},
    {-20, u"Cannot delete record"},
    {-21, u"Restructuring of table failed"},
    {-22, u"Relation does not have a record id column"},
    {-23, u"Column has not the correct data type"},
    {-25, u"Could not write record to table"},
    {-26, u"Record violates unique constraint"},
    {-27, u"The index is still in use"},
    {-30, u"The database table is read-only"},
    {-31, u"Table access not possible at this time"},
    {-32, u"Index is not available"},
    {-33, u"Record is null"},
    {-38, u"Record is unchanged"},
    {-40, u"The procedure does not exist"},
    {-41, u"The module does not exist"},
    {-42, u"The procedure already exists"},
    {-43, u"The identifier is not a valid Quorvel identifier"},
    {-44, u"Search-condition is invalid"},
    {-45, u"The relation is already open"},
    {-46, u"Error while executing SQL command"},
    {-47, u"The database table is locked"},
    {-48, u"Cannot delete index"},
    {-49, u"Could not close relation"},
    {-50, u"Invalid equate join"},
    {-51, u"Could not delete table"},
    {-52, u"Relation table (*.rel) not found"},
    {-53, u"Could not create session"},
    {-54, u"File already exists, directory not found or no write access"},
    {-55, u"There is already a blob/memo transfer active"},
    {-56, u"There is no active blob/memo transfer"},
    {-57, u"Record is not in edit mode"},
    {-58, u"Database not found"},
    {-59, u"The SQL command has an error at row %d, column %d"},
    {-60, u"Cannot execute SQL command"},
    {-61, u"Compiler error"},
    {-62, u"Error while executing program"},
    {-63, u"Cannot begin or end the transaction"},
    {-64, u"SQL command could not be prepared"},
    {-100, u"Error in Quorvel Engine"},
    {-101, u"The table handle is invalid"},
    {-102, u"An error occured in the database engine. Please save your work and re-start the application"},
    {-103, u"The passed buffer is too small for the data."},
    {-104, u"The statement handle is invalid"},
    {-105, u"The session handle is invalid"},
    {-106,
     u"A timeout occured during the server communication. Check whether the server is available and the timeout "
     u"setting is correct"},
    {-107, u"This function is not supported by the remote server"},
    {-108, u"A communication error with the remote server has been detected"},
    {-201, u"Error while reading from table"},
    {-202, u"The program versions of Quorvel server and client are not compatible"},
    {-203, u"Unspecified error"},
    {-204, u"Export failed"},
    {-205, u"Import failed"},
}};

// The entry of a result code; the first one ("Unknown error") for a code
// without an entry.
const TEngErrorMsg& EngErrorMsgOf(int32_t Code) {
  // A linear search, so the first match wins. The entry's 16-bit code is widened for the
  // comparison, so a Code outside that range matches nothing instead of wrapping onto another
  // entry. For example -59 finds the SQL row/column text, while -4 has no entry and falls back to
  // the front one.
  const auto found = std::find_if(kEngErrorMsgs.begin(), kEngErrorMsgs.end(),
                                  [Code](const TEngErrorMsg& Entry) { return Entry.Error == Code; });
  return found != kEngErrorMsgs.end() ? *found : kEngErrorMsgs.front();
}

// Results whose meaning an engine message of its own states.
constexpr int32_t kQvlRecordMissing = -11;
constexpr int32_t kQvlNotEditing = -57;
// The cause of -105 for a session whose database is not open.
constexpr char16_t kNoOpenDatabase[] = u"The session has no open database";

}  // namespace

// The span refers to the constant table itself, so it stays valid for the whole run and callers
// must not rely on sorted codes: index 0 is code 1 and index 1 is code 0.
std::span<const TEngErrorMsg> EngErrorMsgs() { return kEngErrorMsgs; }

// Works by rethrowing the current exception and sorting it by type, which lets GuardedCall and
// QvlGuard share one mapping from a plain catch (...). Outside a catch block the bare throw would
// end the program through std::terminate.
int32_t AnswerFailure(TQvlServices* Services, int32_t EngineResult) noexcept {
  // Recording may itself fail (it formats and allocates): the answer stands.
  const auto record = [Services](auto&& Write) {
    // Without services there is nowhere to record, but the exception is still turned into a result
    // code below.
    if (Services == nullptr) return;
    // This inner guard is what keeps the noexcept promise: an exception raised inside one of the
    // handlers below is not caught by its sibling handlers and would terminate the process.
    try {
      Write(*Services);
    } catch (...) {
    }
  };
  try {
    throw;
  } catch (const EQvlEngine& e) {
    // Only an engine exception returns the caller's EngineResult. It is recorded whole, not as
    // text, and it returns here so that it does not reach the common answer at the end.
    record([&](TQvlServices& S) { S.SetLastError(e); });
    return EngineResult;
  } catch (const platform::rtl::Exception& e) {
    record([&](TQvlServices& S) { S.SetLastError(kMsgException, {e.Message()}); });
  } catch (const std::exception& e) {
    // what() gives narrow bytes, so they are converted from UTF-8 before they can be an argument
    // of the message.
    record([&](TQvlServices& S) { S.SetLastError(kMsgException, {platform::rtl::Utf8ToString(e.what())}); });
  } catch (...) {
    record([](TQvlServices& S) { S.SetLastError(kMsgException, {String(u"unknown exception")}); });
  }
  // Reached by the three handlers for non-engine exceptions, whatever EngineResult the caller
  // asked for.
  return kQvlUnexpectedFailure;
}

namespace {

// The message a negative Result leaves: its own text, or for -105 of a
// session that is registered but not open, that cause.
String ResultMessage(TQvlSession& Session, int32_t Result) {
  // A session can be registered and yet have no open database. Then the table's text for -105,
  // "The session handle is invalid", would mislead, so the cause is given instead. With an open
  // session the same code keeps its table text.
  if (Result == kQvlInvalidSessionHdl && !Session.IsOpen()) return kNoOpenDatabase;
  return EngErrorMsgOf(Result).Msg;
}

}  // namespace

// Decides who owns the explanation of a failed call: the server, the call itself, or the result
// table. Before must have been taken before the call ran, since the stamps are compared with it to
// tell new errors and replies from earlier ones.
void LeaveResultMessage(int16_t SessHdl, const TQvlLastErrorMark& Before, int32_t Result) noexcept {
  try {
    // An unknown handle gives a null session. Both casts then give null as well, services stays
    // null, and the function returns without recording.
    TQvlSession* session = GlobalSessionList().GetSession(SessHdl);
    if (auto* remote = dynamic_cast<TQvlRemoteSession*>(session)) {
      // The server holds the error of an answer it gave.
      if (remote->LastReplyStamp() > Before.Replies && remote->LastReplyResult() == Result) {
        // Both conditions are needed: a reply newer than the mark, and one with this very result.
        // If the server answered 0 and the client then failed with -103, the results differ and
        // the client's own message is held instead. Dropping the client error here keeps an older
        // one from hiding the server's.
        remote->DropClientError();
      } else {
        remote->HoldClientError(kMsgText, ResultMessage(*remote, Result));
      }
      return;
    }
    auto* local = dynamic_cast<TQvlLocalSession*>(session);
    TQvlServices* services = local != nullptr ? local->Services() : nullptr;
    // An error the call recorded (and did not clear again) is its reason.
    if (services == nullptr || (services->LastErrorStamp() > Before.Records && services->LastErrorCode() != 0)) return;
    // Services were found, so local cannot be null here. This case is taken before SetResultError
    // because that function sees only the code and could not tell a closed session from an unknown
    // handle.
    if (Result == kQvlInvalidSessionHdl && !local->IsOpen()) {
      services->SetLastError(kMsgText, ResultMessage(*local, Result));
      return;
    }
    SetResultError(*services, Result);
  } catch (...) {
    // Recording formats and allocates; the answer stands without it.
  }
}

// The catch matters because the function is noexcept and QvlGuard calls it while already answering
// an exception. Null is an accepted answer there: AnswerFailure then skips the recording.
TQvlServices* LocalServicesOf(int16_t SessHdl) noexcept {
  try {
    TQvlLocalSession* session = GetLocalSessionByHdl(SessHdl);
    return session != nullptr ? session->Services() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

String InText(const char16_t* Text) { return Text == nullptr ? String() : String(Text); }

// With MaxLen 3, "abcdef" becomes "abc" plus the zero, four units in all. MaxLen 0 writes just the
// zero, so a buffer that is given is left terminated even when nothing fits.
void OutText(const String& Text, char16_t* Buffer, int32_t MaxLen) {
  if (Buffer == nullptr || MaxLen < 0) return;
  const size_t count = std::min(Text.size(), static_cast<size_t>(MaxLen));
  std::copy_n(Text.data(), count, Buffer);
  Buffer[count] = u'\0';
}

// Asks only whether the session is registered, not whether its database is open; callers that need
// an open one check that separately. A registered session that is not local counts as remote.
int16_t ClassifySessionHdl(int16_t SessHdl) {
  TQvlSession* session = GlobalSessionList().GetSession(SessHdl);
  if (session == nullptr) return kQvlHdlInvalid;
  return dynamic_cast<TQvlLocalSession*>(session) != nullptr ? kQvlHdlLocal : kQvlHdlRemote;
}

// Unlike ClassifySessionHdl this demands an open session. The relation itself is looked up only
// for a local session; for a remote one the session part of the handle decides alone.
int16_t ClassifyRltnHdl(int16_t RltnHdl) {
  TQvlSession* session = GlobalSessionList().GetSession(TRelationList::GetSessionHandle(RltnHdl));
  if (session == nullptr || !session->IsOpen()) return kQvlHdlInvalid;
  if (dynamic_cast<TQvlLocalSession*>(session) == nullptr) return kQvlHdlRemote;
  return GlobalRelationList().GetRelation(RltnHdl) != nullptr ? kQvlHdlLocal : kQvlHdlInvalid;
}

// Answers 0 even for an unknown code, which yields "Unknown error", and for a nil buffer, which is
// left alone. MaxLen excludes the terminating zero.
int16_t QvlGetErrorMsg(int32_t QvlError, char16_t* ErrorMsg, int16_t MaxLen) {
  OutText(EngErrorMsgOf(QvlError).Msg, ErrorMsg, MaxLen);
  return 0;
}

// Two codes have a message number of their own, so a reader of the last error can tell them apart
// by code; the rest share kMsgText and differ only in their text. Result comes back unchanged, so
// a caller can record and return in one statement.
int32_t SetResultError(TQvlServices& Services, int32_t Result) {
  switch (Result) {
    case kQvlRecordMissing:
      Services.SetLastError(kMsgRecordNotFound, platform::rtl::FormatArgs{});
      break;
    case kQvlNotEditing:
      Services.SetLastError(kMsgNotInEditMode, platform::rtl::FormatArgs{});
      break;
    default:
      Services.SetLastError(kMsgText, String(EngErrorMsgOf(Result).Msg));
  }
  return Result;
}

int16_t QvlGetVersion() { return kQvlEngVersion; }

int16_t QvlGetCurrentTableLevel() { return kQvlCurrentTableLevel; }

}  // namespace engine
