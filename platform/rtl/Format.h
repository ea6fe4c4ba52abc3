// Format with the run-time library's semantics: %s %d %u %x %X %e %f %g %n %m
// %p %%, optional "index:", "-", width and ".precision" ("*" takes an
// argument). A missing or mismatching argument raises EConvertError so that
// callers can fall back to the raw template.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <variant>

#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/String.h"

namespace platform::rtl {

// One argument of Format (the run-time library's TVarRec).
class FormatArg {
 public:
  using Value = std::variant<int64_t, uint64_t, double, String, const void*>;

  FormatArg(int v) : FValue(int64_t{v}) {}
  FormatArg(long v) : FValue(int64_t{v}) {}
  FormatArg(long long v) : FValue(int64_t{v}) {}
  FormatArg(unsigned v) : FValue(int64_t{v}) {}
  FormatArg(unsigned long v) : FValue(uint64_t{v}) {}
  FormatArg(unsigned long long v) : FValue(uint64_t{v}) {}
  FormatArg(short v) : FValue(int64_t{v}) {}
  FormatArg(unsigned short v) : FValue(int64_t{v}) {}
  FormatArg(signed char v) : FValue(int64_t{v}) {}
  FormatArg(unsigned char v) : FValue(int64_t{v}) {}
  FormatArg(double v) : FValue(v) {}
  FormatArg(float v) : FValue(double{v}) {}
  FormatArg(long double v) : FValue(static_cast<double>(v)) {}
  FormatArg(char16_t c) : FValue(String(1, c)) {}
  FormatArg(String s) : FValue(std::move(s)) {}
  FormatArg(StringView s) : FValue(String(s)) {}
  FormatArg(const char16_t* s) : FValue(String(s ? s : u"")) {}
  // Plain char strings are taken as ASCII/UTF-8.
  FormatArg(const char* s) : FValue(Utf8ToString(s ? s : "")) {}
  FormatArg(const std::string& s) : FValue(Utf8ToString(s)) {}
  FormatArg(const void* p) : FValue(p) {}
  FormatArg(bool) = delete;  // the run-time library does not format Booleans

  const Value& Get() const { return FValue; }

 private:
  Value FValue;
};

using FormatArgs = std::initializer_list<FormatArg>;

String Format(StringView format, FormatArgs args);
String Format(StringView format, FormatArgs args, const TFormatSettings& settings);
// The same over an argument vector (for callers that collect arguments).
String FormatV(StringView format, const FormatArg* args, size_t count,
               const TFormatSettings& settings);

// FloatToStr with 15 significant digits, as the run-time library does.
String FloatToStr(double value);
String FloatToStr(double value, const TFormatSettings& settings);
// FormatFloat-style fixed notation: digits after the separator.
String FloatToStrF(double value, int digits, const TFormatSettings& settings);

}  // namespace platform::rtl
