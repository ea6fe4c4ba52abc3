// The conventions every function of the handle interface follows: input
// texts (nil is empty), output texts cut into caller buffers, the table of
// result texts, and how exceptions become results.
#pragma once

#include <cstdint>
#include <exception>
#include <span>

#include "engine/client/handles/QvlEng.h"
#include "engine/client/remote/QvlRemSess.h"
#include "engine/storage/base/QvlMessages.h"
#include "engine/storage/session/QvlServices.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;

// One result code and its text.
struct TEngErrorMsg {
  int16_t Error;
  const char16_t* Msg;
};

// The 67 result texts in their fixed order; the first entry is code 1,
// "Unknown error".
std::span<const TEngErrorMsg> EngErrorMsgs();

// A caller's zero-terminated text; nil is the empty text.
String InText(const char16_t* Text);
// Text into Buffer: at most MaxLen characters and a terminating zero, so
// the buffer must hold MaxLen + 1 units. A nil buffer or a negative MaxLen
// gets nothing.
void OutText(const String& Text, char16_t* Buffer, int32_t MaxLen);

// The text of a fixed record field: up to its first zero, at most N units.
template <size_t N>
String TextOf(const char16_t (&Field)[N]) {
  size_t length = 0;
  while (length < N && Field[length] != 0) ++length;
  return String(Field, length);
}

// Text into a fixed record field, cut to leave room for the zero.
template <size_t N>
void SetRecordText(char16_t (&Field)[N], const String& Text) {
  OutText(Text, Field, static_cast<int32_t>(N - 1));
}

// Records the message of a negative result as the session's last error:
// "Record not found" for -11 (an expected end, as searches record it), "The
// record is not in edit mode" for -57, else the result's own text (engine
// message 135). Returns Result.
int32_t SetResultError(TQvlServices& Services, int32_t Result);

// What a call's result is: a result code, whose negative values are
// failures, or a value such as a position, whose negative values are not.
enum class TQvlResultKind : uint8_t { Code, Value };

// The clocks of recorded errors and of server replies before a call.
struct TQvlLastErrorMark {
  uint64_t Records = 0;
  uint64_t Replies = 0;
};
inline TQvlLastErrorMark MarkLastError() noexcept {
  return {TQvlServices::RecordStamp(), TQvlRemoteSession::ReplyStamp()};
}
// After a call that answered the negative Result: unless the call recorded
// an error of its own in the services of local session SessHdl and kept it
// (Before: the mark taken before the call), Result's message becomes the
// last error (SetResultError; for -105 of a registered session whose
// database is not open, that cause). A remote session's server records its
// own answers; a negative answer that did not come from the server is held
// by the remote session as its last error. Never raises.
void LeaveResultMessage(int16_t SessHdl, const TQvlLastErrorMark& Before, int32_t Result) noexcept;

// The answer to the exception being handled (call it inside a catch
// block): an engine exception becomes the last error of Services (when
// given) and EngineResult; any other exception becomes engine message 123
// with its text and -102. Never raises.
int32_t AnswerFailure(TQvlServices* Services, int32_t EngineResult) noexcept;
// The services of the local session under SessHdl; null for any other
// handle. Never raises.
TQvlServices* LocalServicesOf(int16_t SessHdl) noexcept;

// Runs Body, whose result is returned; whatever Body raises is answered by
// AnswerFailure with Services.
template <typename TResult, typename TBody>
TResult GuardedCall(TQvlServices& Services, TResult EngineResult, TBody&& Body) {
  try {
    return Body();
  } catch (...) {
    return static_cast<TResult>(AnswerFailure(&Services, EngineResult));
  }
}

// The guard every function of the interface runs its whole work in (the
// dispatch frames of the families take it): nothing raised ever leaves the
// interface, and a caller never reads an earlier call's error as the reason
// of a failure. A negative result code for which the call recorded no
// error of its own leaves its message as the last error of the session
// SessionOf() names (LeaveResultMessage); a failure raised is answered by
// AnswerFailure with that local session's services and -100 for an engine
// exception. SessionOf is asked only after a failure.
template <typename TResult, typename TSessionOf, typename TBody>
TResult QvlGuard(TSessionOf&& SessionOf, TBody&& Body, TQvlResultKind Kind = TQvlResultKind::Code) noexcept {
  const auto session = [&]() noexcept -> int16_t {
    try {
      return SessionOf();
    } catch (...) {
      return 0;  // no session to record in
    }
  };
  const TQvlLastErrorMark mark = Kind == TQvlResultKind::Code ? MarkLastError() : TQvlLastErrorMark{};
  try {
    const TResult result = Body();
    if (result < 0 && Kind == TQvlResultKind::Code) LeaveResultMessage(session(), mark, result);
    return result;
  } catch (...) {
    return static_cast<TResult>(AnswerFailure(LocalServicesOf(session()), kQvlEngineFailure));
  }
}

}  // namespace engine
