// Errors of the data-set components: negative results of the handle
// interface become exceptions that name what the component was doing, SQL
// parse errors carry row and column, expression errors their position text.
// Also the relay from the engine's progress callbacks to OnProgress events.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/String.h"

namespace engine::components {

using platform::rtl::EDatabaseError;
using platform::rtl::String;
using platform::rtl::StringView;

// A converted engine result: QvlError is the negative result code, Reason
// the session's last engine error code (0 when none was recorded).
class EQuorvelError : public EDatabaseError {
 public:
  EQuorvelError(int16_t AQvlError, int16_t AReason, String Msg);
  static EQuorvelError CreateFmt(int16_t AQvlError, int16_t AReason, StringView Msg, platform::rtl::FormatArgs Args);

  int16_t QvlError() const { return FQvlError; }
  int16_t Reason() const { return FReason; }

 private:
  int16_t FQvlError;
  int16_t FReason;
};

// A failure while compiling or evaluating an expression.
class EQuorvelExpressionError : public EQuorvelError {
 public:
  EQuorvelExpressionError(int16_t AQvlError, int16_t AReason, String Expression, String ErrorLine,
                          String ErrorReason, String Msg);

  const String& Expression() const { return FExpression; }
  const String& ErrorLine() const { return FErrorLine; }
  const String& ErrorReason() const { return FErrorReason; }

 private:
  String FExpression;
  String FErrorLine;
  String FErrorReason;
};

// A statement whose text does not parse; row and column count from 1.
class EQuorvelSQLError : public EDatabaseError {
 public:
  EQuorvelSQLError(int16_t AQvlError, int16_t AReason, int32_t ARow, int32_t ACol, String Msg);
  static EQuorvelSQLError CreateFmt(int16_t AQvlError, int16_t AReason, int32_t ARow, int32_t ACol,
                                    StringView Msg, platform::rtl::FormatArgs Args);

  int16_t QvlError() const { return FQvlError; }
  int16_t Reason() const { return FReason; }
  int32_t ErrorRow() const { return FErrorRow; }
  int32_t ErrorCol() const { return FErrorCol; }

 private:
  int16_t FQvlError;
  int16_t FReason;
  int32_t FErrorRow;
  int32_t FErrorCol;
};

// A query opened with a statement that gives no result set; the message is
// the statement's text.
class ENoResultSet : public EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

// Raises the exception for result code Result of a call in session SessHdl,
// Context naming what was being done. Handle and transport failures raise a
// plain EDatabaseError without asking the session for its last error.
[[noreturn]] void QvlResultError(int16_t SessHdl, StringView Context, int32_t Result);
// The same with Context formatted from ContextFormat and Args first.
[[noreturn]] void QvlResultErrorFmt(int16_t SessHdl, StringView ContextFormat, platform::rtl::FormatArgs Args,
                                    int32_t Result);
// Raises for a negative Result only.
void QvlCheckResult(int32_t Result, int16_t SessHdl, StringView ContextFormat,
                    platform::rtl::FormatArgs Args = {});

// The start of row Row of SQL up to (not including) column Col, both from 1;
// CR, LF and CR LF end a row. Empty for a row past the text or a column
// past the row's end plus one. A quoted text after PASSWORD shows as '***'
// ("***" for a piece of one).
String SqlErrorPiece(StringView SQL, int32_t Row, int32_t Col);
// Raises EQuorvelSQLError for a parse error at (Row, Col) of SQL, with the
// session's last error as detail.
[[noreturn]] void QvlSQLErrorAt(int16_t SessHdl, int32_t Row, int32_t Col, StringView SQL);
// The same at the parse error position of statement StmtHdl.
[[noreturn]] void QvlSQLError(int16_t SessHdl, int32_t StmtHdl, StringView SQL);
// Raises EQuorvelExpressionError for result Result while compiling or
// evaluating Expression, with the session's last error position and text.
[[noreturn]] void QvlExpressionError(int16_t SessHdl, StringView Expression, int32_t Result);

// ---- Progress relay ----

class TQvlProgressOwner;
// Sender is the object on whose behalf the operation runs; setting Stop asks
// the engine to end the operation.
using TQvlProgressEvent = std::function<void(TQvlProgressOwner& Sender, uint8_t PercentDone, bool& Stop)>;

// What a long engine operation reports its progress to (the table
// components).
class TQvlProgressOwner {
 public:
  virtual ~TQvlProgressOwner() = default;
  TQvlProgressEvent OnProgress;
};

// Done of Total in percent, 0 to 100; 100 when Total is 0 or less.
uint8_t ProgressPercent(int32_t Done, int32_t Total);
// The engine's progress callbacks: the first reports to the calling
// thread's progress owner, the second to the owner handed in Owner. Both
// answer 1 when the handler set Stop, else 0.
int16_t QvlProgressRelay(int32_t Done, int32_t Total);
int16_t QvlProgressRelay2(int32_t Done, int32_t Total, void* Owner);

// The calling thread's progress owner; nullptr when none.
TQvlProgressOwner* ThreadProgressOwner();

// Makes Owner the calling thread's progress owner for a scope; the owner
// before it comes back on every exit.
class TQvlProgressOwnerGuard {
 public:
  explicit TQvlProgressOwnerGuard(TQvlProgressOwner* Owner);
  ~TQvlProgressOwnerGuard();
  TQvlProgressOwnerGuard(const TQvlProgressOwnerGuard&) = delete;
  TQvlProgressOwnerGuard& operator=(const TQvlProgressOwnerGuard&) = delete;

 private:
  TQvlProgressOwner* FPrevious;
};

}  // namespace engine::components
