// Conversion of handle-interface results into the components' exceptions,
// and the progress relay.
#include "engine/client/components/QuorvelError.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "engine/client/handles/QvlEng.h"

namespace engine::components {

using platform::rtl::Format;
using platform::rtl::FormatArgs;

namespace {

// Result and last-error texts are read into buffers of 255 characters.
constexpr int16_t kTextLen = 255;
constexpr int16_t kSqlErrorCode = -59;
constexpr StringView kMaskedText = u"***";
constexpr StringView kMaskedLiteral = u"'***'";

// The array holds one character more than the limit passed on and starts zeroed, so the text ends
// in a null even when the call writes nothing; the String is then empty.
String ResultText(int32_t Result) {
  std::array<char16_t, kTextLen + 1> buffer{};
  QvlGetErrorMsg(Result, buffer.data(), kTextLen);
  return String(buffer.data());
}

struct TLastError {
  int16_t Code = 0;
  String Text;
};

// A failed query returns a fresh record, not the half-filled one, so callers can take Code 0 as
// "nothing recorded" and Text is then empty.
TLastError LastError(int16_t SessHdl) {
  std::array<char16_t, kTextLen + 1> buffer{};
  TLastError error;
  if (QvlSessGetLastError(SessHdl, &error.Code, buffer.data(), kTextLen) < 0) return {};
  error.Text = String(buffer.data());
  return error;
}

// Failures of the handle or of the way to a server: the session may not
// exist, so its last error is not asked for.
bool IsHandleFailure(int32_t Result) {
  switch (Result) {
    case -101:
    case -102:
    case -104:
    case -105:
    case -106:
    case -107:
    case -108:
    case -203:
      return true;
    default:
      return false;
  }
}

// Digits and the underscore count as part of a word, so PASSWORD_2 is read as one word and does
// not match PASSWORD. Only ASCII letters count.
bool IsWordChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_';
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// The end (exclusive) of the quoted text opening at Start; a doubled quote
// stands for one. An unterminated text runs to the end.
size_t QuotedEnd(StringView Text, size_t Start) {
  // Start must be the index of a quote character. For 'a''b' from 0 the doubled quote at 2 moves i
  // to 4, and the quote at 5 ends the text, giving 6.
  const char16_t quote = Text[Start];
  size_t i = Start + 1;
  while (i < Text.size()) {
    if (Text[i] == quote) {
      if (i + 1 < Text.size() && Text[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return Text.size();
}

// The quoted texts that directly follow the word PASSWORD outside quotes.
std::vector<std::pair<size_t, size_t>> PasswordSpans(StringView Text) {
  // The scan only moves forward, so the spans come out in ascending order and never overlap;
  // SqlErrorPiece depends on both.
  std::vector<std::pair<size_t, size_t>> spans;
  size_t i = 0;
  while (i < Text.size()) {
    const char16_t c = Text[i];
    // Quoted texts are jumped over whole, so the word PASSWORD inside a literal or a quoted name
    // starts no span.
    if (c == u'\'' || c == u'"') {
      i = QuotedEnd(Text, i);
      continue;
    }
    if (!IsWordChar(c)) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < Text.size() && IsWordChar(Text[i])) ++i;
    if (!platform::rtl::SameText(Text.substr(start, i - start), u"PASSWORD")) continue;
    // A second index looks ahead past blanks and line breaks, so the literal may stand on a later
    // row. If no quote follows, i still stands right behind the word and the scan goes on from
    // there.
    size_t k = i;
    while (k < Text.size() && IsBlank(Text[k])) ++k;
    if (k < Text.size() && (Text[k] == u'\'' || Text[k] == u'"')) {
      const size_t end = QuotedEnd(Text, k);
      // The span takes in both quotes: PASSWORD 'ab' at the start of the text gives (9, 13).
      spans.emplace_back(k, end);
      i = end;
    }
  }
  return spans;
}

}  // namespace

EQuorvelError::EQuorvelError(int16_t AQvlError, int16_t AReason, String Msg)
    : EDatabaseError(std::move(Msg)), FQvlError(AQvlError), FReason(AReason) {}

EQuorvelError EQuorvelError::CreateFmt(int16_t AQvlError, int16_t AReason, StringView Msg, FormatArgs Args) {
  return EQuorvelError(AQvlError, AReason, Format(Msg, Args));
}

EQuorvelExpressionError::EQuorvelExpressionError(int16_t AQvlError, int16_t AReason, String Expression,
                                                 String ErrorLine, String ErrorReason, String Msg)
    : EQuorvelError(AQvlError, AReason, std::move(Msg)),
      FExpression(std::move(Expression)),
      FErrorLine(std::move(ErrorLine)),
      FErrorReason(std::move(ErrorReason)) {}

// The base is EDatabaseError and not EQuorvelError, so a handler for EQuorvelError does not catch
// parse errors, while it does catch expression errors.
EQuorvelSQLError::EQuorvelSQLError(int16_t AQvlError, int16_t AReason, int32_t ARow, int32_t ACol, String Msg)
    : EDatabaseError(std::move(Msg)), FQvlError(AQvlError), FReason(AReason), FErrorRow(ARow), FErrorCol(ACol) {}

EQuorvelSQLError EQuorvelSQLError::CreateFmt(int16_t AQvlError, int16_t AReason, int32_t ARow, int32_t ACol,
                                             StringView Msg, FormatArgs Args) {
  return EQuorvelSQLError(AQvlError, AReason, ARow, ACol, Format(Msg, Args));
}

void QvlResultError(int16_t SessHdl, StringView Context, int32_t Result) {
  const auto code = static_cast<int16_t>(Result);
  const String text = ResultText(code);
  if (IsHandleFailure(code)) throw EDatabaseError(Format(u"%s: %s", {Context, text}));
  const TLastError last = LastError(SessHdl);
  // With a last error the message joins both texts. For kQvlEngineFailure only the last error's
  // text follows the context, and without a last error only the result's text does, with Reason 0.
  if (last.Code != 0 && code != kQvlEngineFailure)
    throw EQuorvelError::CreateFmt(code, last.Code, u"%s: %s. %s", {Context, text, last.Text});
  if (last.Code != 0) throw EQuorvelError::CreateFmt(code, last.Code, u"%s: %s", {Context, last.Text});
  throw EQuorvelError::CreateFmt(code, 0, u"%s: %s", {Context, text});
}

void QvlResultErrorFmt(int16_t SessHdl, StringView ContextFormat, FormatArgs Args, int32_t Result) {
  QvlResultError(SessHdl, Format(ContextFormat, Args), Result);
}

// Zero and positive results pass untouched, so a call that returns a count can be checked
// directly. The context is formatted only on failure.
void QvlCheckResult(int32_t Result, int16_t SessHdl, StringView ContextFormat, FormatArgs Args) {
  if (Result < 0) QvlResultErrorFmt(SessHdl, ContextFormat, Args, Result);
}

String SqlErrorPiece(StringView SQL, int32_t Row, int32_t Col) {
  // QvlSQLError starts row and column at 0, so a position that was not filled in ends here with an
  // empty piece.
  if (Row < 1 || Col < 1) return {};
  size_t start = 0;
  for (int32_t row = 1; row < Row; ++row) {
    while (start < SQL.size() && SQL[start] != u'\r' && SQL[start] != u'\n') ++start;
    if (start >= SQL.size()) return {};
    if (SQL[start] == u'\r' && start + 1 < SQL.size() && SQL[start + 1] == u'\n') ++start;
    ++start;
  }
  size_t lineEnd = start;
  while (lineEnd < SQL.size() && SQL[lineEnd] != u'\r' && SQL[lineEnd] != u'\n') ++lineEnd;
  // A column just past the row's last character (an error at its end)
  // still takes the whole row.
  const auto count = static_cast<size_t>(Col) - 1;
  // For the row SELECT x, 8 characters long, column 9 takes all 8 and column 10 gives an empty
  // piece.
  if (count > lineEnd - start) return {};
  const size_t end = start + count;

  String piece;
  size_t i = start;
  // The whole statement is scanned, not just this row, because PASSWORD or the opening quote may
  // stand on an earlier row.
  for (const auto& [s, e] : PasswordSpans(SQL)) {
    if (e <= start || s >= end) continue;
    const size_t from = std::max(s, start);
    piece.append(SQL.substr(i, from - i));
    // A literal cut by either end of the piece gets the mask without quotes. PASSWORD 'ab' with
    // column 12 ends at 11, inside the span (9, 13), and shows as PASSWORD ***.
    piece += (s >= start && e <= end) ? kMaskedLiteral : kMaskedText;
    i = std::min(e, end);
  }
  piece.append(SQL.substr(i, end - i));
  return piece;
}

void QvlSQLErrorAt(int16_t SessHdl, int32_t Row, int32_t Col, StringView SQL) {
  // The text belonging to the code serves as the format string here, with row and column as its
  // arguments.
  const String text = Format(ResultText(kSqlErrorCode), {Row, Col});
  const TLastError last = LastError(SessHdl);
  throw EQuorvelSQLError::CreateFmt(kSqlErrorCode, last.Code, Row, Col, u"%s: \r\n%s\r\n%s.",
                                    {text, SqlErrorPiece(SQL, Row, Col), last.Text});
}

void QvlSQLError(int16_t SessHdl, int32_t StmtHdl, StringView SQL) {
  int32_t row = 0;
  int32_t col = 0;
  QvlStmtGetErrorPos(StmtHdl, &row, &col);
  QvlSQLErrorAt(SessHdl, row, col, SQL);
}

void QvlExpressionError(int16_t SessHdl, StringView Expression, int32_t Result) {
  const auto code = static_cast<int16_t>(Result);
  const String text = ResultText(code);
  std::array<char16_t, kTextLen + 1> buffer{};
  const int16_t position = QvlSessGetLastErrorPos(SessHdl, buffer.data(), kTextLen);
  String errorLine(buffer.data());
  // The position may lie anywhere: the line is never read past its end.
  const int32_t keep = std::clamp<int32_t>(int32_t{position} + 1, 0, kTextLen);
  if (position < 0) errorLine.clear();
  else if (static_cast<size_t>(keep) < errorLine.size()) errorLine.resize(static_cast<size_t>(keep));
  const TLastError last = LastError(SessHdl);
  // The message has to be built before the throw below, which moves errorLine away.
  String message = Format(u"%s\r\n%s\r\nHinter\r\n%s\r\n%s", {text, Expression, errorLine, last.Text});
  throw EQuorvelExpressionError(code, last.Code, String(Expression), std::move(errorLine), last.Text,
                                std::move(message));
}

// ---- Progress relay ----

namespace {

thread_local TQvlProgressOwner* tProgressOwner = nullptr;

int16_t Report(TQvlProgressOwner* Owner, int32_t Done, int32_t Total) {
  // Without an owner or a handler the answer is 0, so the operation simply runs on.
  if (Owner == nullptr || !Owner->OnProgress) return 0;
  bool stop = false;
  Owner->OnProgress(*Owner, ProgressPercent(Done, Total), stop);
  return stop ? 1 : 0;
}

}  // namespace

uint8_t ProgressPercent(int32_t Done, int32_t Total) {
  if (Total <= 0) return 100;
  // In 64 bits: done x 100 does not fit 32 bits past 21 million.
  const int64_t percent = int64_t{Done} * 100 / Total;
  // The division cuts off the fraction, so 2 of 3 gives 66. The clamp turns a negative Done into 0
  // and a Done beyond Total into 100.
  return static_cast<uint8_t>(std::clamp<int64_t>(percent, 0, 100));
}

int16_t QvlProgressRelay(int32_t Done, int32_t Total) { return Report(tProgressOwner, Done, Total); }

// Owner must have been a TQvlProgressOwner pointer when it became void*; a pointer to a derived
// class passed without that conversion may point elsewhere in the object.
int16_t QvlProgressRelay2(int32_t Done, int32_t Total, void* Owner) {
  return Report(static_cast<TQvlProgressOwner*>(Owner), Done, Total);
}

TQvlProgressOwner* ThreadProgressOwner() { return tProgressOwner; }

// The initializer saves the current owner before the body replaces it. Passing nullptr silences
// QvlProgressRelay for the scope.
TQvlProgressOwnerGuard::TQvlProgressOwnerGuard(TQvlProgressOwner* Owner) : FPrevious(tProgressOwner) {
  tProgressOwner = Owner;
}

TQvlProgressOwnerGuard::~TQvlProgressOwnerGuard() { tProgressOwner = FPrevious; }

}  // namespace engine::components
