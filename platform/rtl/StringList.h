// TStringList: an ordered list of strings with the run-time library's text
// forms (CR LF Text, CommaText, name=value pairs) and a change event that is
// held while an update is open.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/rtl/String.h"

namespace platform::rtl {

class TStringList {
 public:
  TStringList() = default;
  TStringList(const TStringList& other) : FItems(other.FItems) {}
  TStringList& operator=(const TStringList& other) { Assign(other); return *this; }

  size_t Count() const { return FItems.size(); }
  const String& Strings(size_t index) const;  // raises EListError out of range
  void SetStrings(size_t index, String value);
  const String& operator[](size_t index) const { return Strings(index); }

  size_t Add(String value);
  void Insert(size_t index, String value);
  void Delete(size_t index);
  void Clear();
  void Assign(const TStringList& source);
  // Case-insensitive; -1 when absent.
  int IndexOf(StringView value) const;

  // Lines joined by CR LF, each one followed by it. Setting splits at CR LF,
  // CR or LF; a last line break adds no empty line.
  String Text() const;
  void SetText(StringView text);

  // Items separated by commas; an item that holds a blank, a comma, a quote
  // or a control character is quoted with doubled quotes inside. Setting
  // also splits at blanks outside quotes.
  String CommaText() const;
  void SetCommaText(StringView text);

  // name=value lines. Names compare case-insensitively. Setting an empty
  // value removes the line.
  String Names(size_t index) const;
  String ValueFromIndex(size_t index) const;
  String Values(StringView name) const;
  void SetValues(StringView name, StringView value);
  int IndexOfName(StringView name) const;

  // While an update is open, OnChange is held and sent once at the
  // outermost EndUpdate when anything changed.
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  size_t UpdateCount() const { return FUpdateCount; }

  std::function<void(TStringList&)> OnChange;

 private:
  std::vector<String> FItems;
  size_t FUpdateCount = 0;
  bool FChangedInUpdate = false;

  void Changed();
};

}  // namespace platform::rtl
