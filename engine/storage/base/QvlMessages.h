// The engine's numbered messages, the exceptions that carry a message number
// (EQvlEngine, EQvlCompilerError) and the bridges between negative 16-bit
// result codes and those exceptions. Every engine layer reports through them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Format.h"
#include "platform/rtl/String.h"

namespace engine {

using platform::rtl::String;
using platform::rtl::StringView;

// Highest code of the message table; 9999 is the non-critical internal error
// (the error already recorded for the session stands).
inline constexpr int16_t kMaxEngineMessage = 191;
inline constexpr int16_t kInternalEngineError = 9999;

// The raw template of a message (run-time library Format syntax). Empty for
// codes without text and for codes outside 1..191; the fixed internal text
// for 9999.
StringView EngineMessageText(int ACode);

// The message of ACode formatted with Args. Too few arguments or an argument
// of the wrong kind give the unformatted template; extra arguments are
// ignored. Never throws because of its arguments.
String FormatEngineMessage(int ACode, const platform::rtl::FormatArg* Args, size_t Count);
String FormatEngineMessage(int ACode, platform::rtl::FormatArgs Args);

// An engine error with its message number.
class EQvlEngine : public platform::rtl::Exception {
 public:
  // Message: the table text of ACode formatted with Args (see
  // FormatEngineMessage); for 9999 the fixed internal text.
  EQvlEngine(int16_t ACode, platform::rtl::FormatArgs Args);
  // Shorthand: Description is the single text argument of the template.
  EQvlEngine(int16_t ACode, StringView Description);
  // An error whose text was formatted before (a recorded last error).
  static EQvlEngine WithMessage(int16_t ACode, String Message);

  int16_t Code() const noexcept { return FCode; }

 protected:
  struct RawMessage {};
  EQvlEngine(RawMessage, int16_t ACode, String Message);

 private:
  int16_t FCode;
};

// An error found while compiling SQL or procedural-language text, with the
// unit, the text of the offending line and its position.
class EQvlCompilerError : public EQvlEngine {
 public:
  EQvlCompilerError(int16_t Code, String UnitName, String Line, int32_t LineNo, int32_t CharNo,
                    platform::rtl::FormatArgs Args);

  const String& ErrorUnitName() const noexcept { return FErrorUnitName; }
  const String& ErrorLine() const noexcept { return FErrorLine; }
  int32_t ErrorLineNo() const noexcept { return FErrorLineNo; }
  int32_t ErrorCharNo() const noexcept { return FErrorCharNo; }

 private:
  String FErrorUnitName;
  String FErrorLine;
  int32_t FErrorLineNo;
  int32_t FErrorCharNo;
};

// Raises EQvlEngine(ACode, Description).
[[noreturn]] void RaiseEngineError(int16_t ACode, StringView Description);

// Result unchanged when bit 15 is clear (a non-negative 16-bit result); else
// raises EQvlEngine with the code -Result (16-bit) and Args.
int32_t CheckEngineResult(int32_t Result, platform::rtl::FormatArgs Args = {});
// The same test; a negative result raises EQvlEngine 9999 without arguments.
int32_t CheckEngineResultInternal(int32_t Result);
// Value when negative, else 0.
int32_t ErrorCodeOrZero(int32_t Value);

}  // namespace engine
