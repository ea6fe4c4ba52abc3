// The run-time library's exception classes: a UTF-16 message, what() in UTF-8.
#pragma once

#include <exception>
#include <string>

#include "platform/rtl/String.h"

namespace platform::rtl {

class Exception : public std::exception {
 public:
  explicit Exception(String message) : FMessage(std::move(message)) {}
  ~Exception() override = default;

  const String& Message() const noexcept { return FMessage; }
  void SetMessage(String message) { FMessage = std::move(message); FWhat.clear(); }
  const char* what() const noexcept override;

 private:
  String FMessage;
  mutable std::string FWhat;
};

// Declares an exception class that takes its base's constructors; Base may
// be a qualified name.
#define QVL_DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {              \
    using BaseType = Base;                \
                                          \
   public:                                \
    using BaseType::BaseType;             \
  }

QVL_DECLARE_EXCEPTION(EConvertError, Exception);
QVL_DECLARE_EXCEPTION(EAbort, Exception);  // silent: never shown to the user
QVL_DECLARE_EXCEPTION(EListError, Exception);
QVL_DECLARE_EXCEPTION(EArgumentException, Exception);
QVL_DECLARE_EXCEPTION(EOutOfMemory, Exception);
QVL_DECLARE_EXCEPTION(EIntOverflow, Exception);
QVL_DECLARE_EXCEPTION(EDivByZero, Exception);
QVL_DECLARE_EXCEPTION(EMathError, Exception);
QVL_DECLARE_EXCEPTION(EInvalidOp, EMathError);
QVL_DECLARE_EXCEPTION(EStreamError, Exception);
QVL_DECLARE_EXCEPTION(EFileStreamError, EStreamError);
QVL_DECLARE_EXCEPTION(EFCreateError, EFileStreamError);
QVL_DECLARE_EXCEPTION(EFOpenError, EFileStreamError);
QVL_DECLARE_EXCEPTION(EReadError, EStreamError);
QVL_DECLARE_EXCEPTION(EWriteError, EStreamError);
QVL_DECLARE_EXCEPTION(EDatabaseError, Exception);
QVL_DECLARE_EXCEPTION(ENotSupportedException, Exception);
QVL_DECLARE_EXCEPTION(EInvalidOperation, Exception);
QVL_DECLARE_EXCEPTION(EInvalidCast, Exception);  // a checked class cast that failed

// An I/O failure with the OS error number (Windows numbering).
class EInOutError : public Exception {
 public:
  EInOutError(String message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
  int ErrorCode;
};

// A failed OS call, with its Windows error number.
class EOSError : public Exception {
 public:
  EOSError(String message, uint32_t errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
  uint32_t ErrorCode;
};

}  // namespace platform::rtl
